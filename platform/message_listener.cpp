// This program's socket: a thread accepts the requests of our own user's programs and
// hands each to the mailbox of its window's thread.
#include "message_internals.h"

#include "text_case.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

namespace platform::messages {
namespace internal {

namespace {

void handle_request(int fd, wire::Request r);

class Server {
 public:
  Server() {
    names();
    table();
    auto dir = socket_dir();
    if (dir.empty()) {
      log("no private runtime folder: other programs cannot reach this one");
      return;
    }
    list_programs(dir);  // clears sockets of ended programs
    auto path = dir + "/" + socket_name(::getpid(), own_identity());
    sockaddr_un addr;
    if (!fill_address(addr, path)) {
      log("socket path too long: " + path);
      return;
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ::unlink(path.c_str());
    if (listen_fd_ < 0 || stop_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0) {
      log("cannot listen on " + path + ": " + std::strerror(errno));
      return;
    }
    ::chmod(path.c_str(), 0600);
    path_ = path;
    thread_ = std::thread([this] { run(); });
  }

  ~Server() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    if (!path_.empty()) ::unlink(path_.c_str());
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  const std::string& path() const { return path_; }

 private:
  struct Connection {
    int fd;
    Clock::time_point deadline;
    std::string buf;
  };

  void accept_all(std::vector<Connection>& connections) {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors (answers held by a thread that does not process its
          // messages): the waiting connection would wake poll at once, again and again.
          log("out of file descriptors; not taking messages for a moment");
          accept_pause_until_ = Clock::now() + milliseconds(200);
        }
        return;
      }
      auto cred = peer_of(fd);
      if (!cred || cred->uid != ::getuid()) {
        log("refused a message from uid " + (cred ? std::to_string(cred->uid) : std::string("?")) + " (pid " +
            (cred ? std::to_string(cred->pid) : std::string("?")) + ")");
        ::close(fd);
        continue;
      }
      if (connections.size() >= max_connections) {
        log("too many open requests; one dropped");
        ::close(fd);
        continue;
      }
      connections.push_back({fd, Clock::now() + request_read_limit, {}});
    }
  }

  // Reads what has arrived; true when the connection is finished with (handed over or
  // closed).
  bool read_some(Connection& c) {
    char chunk[65536];
    for (;;) {
      auto n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n <= 0) {
        ::close(c.fd);
        return true;
      }
      c.buf.append(chunk, static_cast<std::size_t>(n));
      if (c.buf.size() < wire::header_size) continue;
      auto body = wire::body_length(c.buf);
      if (!body || c.buf.size() > wire::header_size + *body) {
        log("dropped a malformed request");
        ::close(c.fd);
        return true;
      }
      if (c.buf.size() < wire::header_size + *body) continue;
      auto request = wire::decode_body(std::string_view(c.buf).substr(wire::header_size));
      if (!request) {
        log("dropped a malformed request");
        ::close(c.fd);
        return true;
      }
      handle_request(c.fd, std::move(*request));
      return true;
    }
  }

  void run() {
    std::vector<Connection> connections;
    for (;;) {
      const bool accepting = Clock::now() >= accept_pause_until_;
      std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}};
      auto next_deadline = accepting ? Clock::time_point::max() : accept_pause_until_;
      for (auto& c : connections) {
        fds.push_back({c.fd, POLLIN, 0});
        next_deadline = std::min(next_deadline, c.deadline);
      }
      int timeout = next_deadline == Clock::time_point::max() ? -1 : remaining_ms(next_deadline);
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        log(std::string("listening failed: ") + std::strerror(errno));
        return;
      }
      if (fds[0].revents) break;
      std::vector<Connection> open;
      for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& c = connections[i];
        bool done = false;
        if (fds[i + 2].revents) done = read_some(c);
        if (!done && Clock::now() >= c.deadline) {
          ::close(c.fd);  // a sender that never finished its request
          done = true;
        }
        if (!done) open.push_back(std::move(c));
      }
      connections.swap(open);
      if (fds[1].revents) accept_all(connections);
    }
    for (auto& c : connections) ::close(c.fd);
  }

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  Clock::time_point accept_pause_until_{};
  std::string path_;
  std::thread thread_;
};

Server& server() {
  static Server s;
  return s;
}

void reply_and_close(int fd, wire::Status status, LResult result) {
  Delivery d;
  d.reply_fd = fd;
  d.answer(status, result);
}

void handle_request(int fd, wire::Request r) {
  const bool ours = r.target == 0 || window_process(r.target) == ::getpid();
  switch (r.kind) {
    case wire::Kind::broadcast: {
      ::close(fd);
      unsigned message = register_message(r.text);
      if (message == 0) return;
      std::vector<std::pair<std::uint32_t, std::shared_ptr<Mailbox>>> targets;
      {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        for (const auto& [serial, e] : t.windows) targets.emplace_back(serial, e.mailbox);
      }
      for (auto& [serial, mailbox] : targets) {
        Delivery d;
        d.kind = wire::Kind::broadcast;
        d.serial = serial;
        d.message = message;
        d.wparam = static_cast<WParam>(r.wparam);
        d.lparam = static_cast<LParam>(r.lparam);
        mailbox->push(d);
      }
      return;
    }
    case wire::Kind::notify:
    case wire::Kind::close:
    case wire::Kind::copy_data: {
      auto target = ours ? lookup(serial_of(r.target)) : std::nullopt;
      if (!target) {
        if (r.kind == wire::Kind::copy_data)
          reply_and_close(fd, wire::Status::no_window, 0);
        else
          ::close(fd);
        return;
      }
      Delivery d;
      d.kind = r.kind;
      d.serial = serial_of(r.target);
      d.wparam = static_cast<WParam>(r.wparam);
      d.lparam = static_cast<LParam>(r.lparam);
      if (r.kind == wire::Kind::notify) {
        d.message = register_message(r.text);
        if (d.message == 0) {
          ::close(fd);
          return;
        }
      }
      if (r.kind == wire::Kind::copy_data) {
        d.dw_data = r.text.empty() ? static_cast<std::uintptr_t>(r.number) : register_message(r.text);
        d.bytes = std::move(r.payload);
        d.reply_fd = fd;
      } else {
        ::close(fd);
      }
      target->mailbox->push(d);  // when refused, d answers "not answered" as it goes
      return;
    }
    case wire::Kind::find: {
      auto found = find_local(fold_case(r.text));
      reply_and_close(fd, wire::Status::answered, found ? static_cast<LResult>(found->first) : 0);
      return;
    }
  }
  ::close(fd);
}

}  // namespace

const std::string& listen_for_messages() { return server().path(); }

}  // namespace internal

using namespace internal;

std::string socket_path() { return listen_for_messages(); }

}  // namespace platform::messages
