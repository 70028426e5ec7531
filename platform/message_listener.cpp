// This program's socket: a thread accepts the requests of our own user's programs and
// hands each to the mailbox of its window's thread. A sender keeps its connection for its
// next requests; the listener closes one only when its sender did, when a request that
// began does not arrive whole in time, or when it is full and that one waited longest.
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

void handle_request(const std::shared_ptr<Channel>& channel, wire::Request r);

// The process whose listening thread hands requests over (asked once: its thread never
// runs in another process, a child of fork has none).
pid_t listener_pid = 0;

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
    listener_pid = ::getpid();
    auto path = dir + "/" + socket_name(listener_pid, own_identity());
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
    std::shared_ptr<Channel> channel;
    // A request that began (and a new connection's first) must arrive whole by then;
    // between requests a kept connection waits without one (max).
    Clock::time_point deadline;
    Clock::time_point used;  // its last whole request
    std::string buf;
  };

  // Makes room for a new connection by closing the kept one unused longest; false when
  // every connection is in the middle of a request.
  static bool drop_longest_unused(std::vector<Connection>& connections) {
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it)
      if (it->buf.empty() && it->deadline == Clock::time_point::max() &&
          (oldest == connections.end() || it->used < oldest->used))
        oldest = it;
    if (oldest == connections.end()) return false;
    connections.erase(oldest);
    return true;
  }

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
      if (!cred || cred->uid != own_uid()) {
        log("refused a message from uid " + (cred ? std::to_string(cred->uid) : std::string("?")) + " (pid " +
            (cred ? std::to_string(cred->pid) : std::string("?")) + ")");
        ::close(fd);
        continue;
      }
      if (connections.size() >= max_connections && !drop_longest_unused(connections)) {
        log("too many open requests; one dropped");
        ::close(fd);
        continue;
      }
      const auto now = Clock::now();
      connections.push_back({std::make_shared<Channel>(fd), now + request_read_limit, now, {}});
    }
  }

  // Reads what has arrived and hands over every whole request in it, in order; true when
  // the connection is finished with (its sender closed it, or sent something malformed).
  // A read that filled less than the buffer took all there was: what comes later wakes
  // the poll again.
  bool read_some(Connection& c) {
    char chunk[65536];
    for (;;) {
      auto n = ::recv(c.channel->fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n <= 0) return true;
      if (c.buf.empty()) c.deadline = Clock::now() + request_read_limit;
      c.buf.append(chunk, static_cast<std::size_t>(n));
      while (c.buf.size() >= wire::header_size) {
        auto body = wire::body_length(c.buf);
        if (!body) {
          log("dropped a malformed request");
          return true;
        }
        const std::size_t whole = wire::header_size + *body;
        if (c.buf.size() < whole) break;
        auto request = wire::decode_body(std::string_view(c.buf).substr(wire::header_size, *body));
        if (!request) {
          log("dropped a malformed request");
          return true;
        }
        c.buf.erase(0, whole);
        c.used = Clock::now();
        if (c.buf.empty()) c.deadline = Clock::time_point::max();
        handle_request(c.channel, std::move(*request));
      }
      if (static_cast<std::size_t>(n) < sizeof chunk) return false;
    }
  }

  void run() {
    std::vector<Connection> connections;
    for (;;) {
      const bool accepting = Clock::now() >= accept_pause_until_;
      std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}};
      auto next_deadline = accepting ? Clock::time_point::max() : accept_pause_until_;
      for (auto& c : connections) {
        fds.push_back({c.channel->fd, POLLIN, 0});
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
        if (!done && Clock::now() >= c.deadline) done = true;  // a sender that never finished its request
        if (!done) open.push_back(std::move(c));
      }
      connections.swap(open);
      if (fds[1].revents) accept_all(connections);
    }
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

void reply(const std::shared_ptr<Channel>& channel, wire::Status status, LResult result) {
  Delivery d;
  d.reply_to = channel;
  d.answer(status, result);
}

void handle_request(const std::shared_ptr<Channel>& channel, wire::Request r) {
  const bool ours = r.target == 0 || window_process(r.target) == listener_pid;
  switch (r.kind) {
    case wire::Kind::broadcast: {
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
        if (r.kind == wire::Kind::copy_data) reply(channel, wire::Status::no_window, 0);
        return;
      }
      Delivery d;
      d.kind = r.kind;
      d.serial = serial_of(r.target);
      d.wparam = static_cast<WParam>(r.wparam);
      d.lparam = static_cast<LParam>(r.lparam);
      if (r.kind == wire::Kind::notify) {
        d.message = register_message(r.text);
        if (d.message == 0) return;
      }
      if (r.kind == wire::Kind::copy_data) {
        d.dw_data = r.text.empty() ? static_cast<std::uintptr_t>(r.number) : register_message(r.text);
        d.bytes = std::move(r.payload);
        d.reply_to = channel;
      }
      target->mailbox->push(d);  // when refused, d answers "not answered" as it goes
      return;
    }
    case wire::Kind::find: {
      auto found = find_local(fold_case(r.text));
      reply(channel, wire::Status::answered, found ? static_cast<LResult>(found->first) : 0);
      return;
    }
  }
}

}  // namespace

const std::string& listen_for_messages() { return server().path(); }

}  // namespace internal

using namespace internal;

std::string socket_path() { return listen_for_messages(); }

}  // namespace platform::messages
