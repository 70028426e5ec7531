#include "messages.h"

#include "folders.h"
#include "message_wire.h"
#include "processes.h"
#include "text_case.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::messages {

struct Window::Handlers {
  std::function<void(unsigned, WParam, LParam)> message;
  std::function<LResult(const CopyData&)> copy_data;
  std::function<void()> close;
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned first_message = 0xC000;
constexpr unsigned last_message = 0xFFFF;
// As a desktop thread's queue, a thread that never processes messages stops taking them.
constexpr std::size_t mailbox_limit = 10000;
constexpr std::size_t max_connections = 512;
constexpr milliseconds request_read_limit{10000};

void log(const std::string& text) { std::fprintf(stderr, "velmo messages: %s\n", text.c_str()); }

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 60 * 60));
}

// ---------------------------------------------------------------- registered names

struct Names {
  std::mutex mutex;  // leaf lock
  std::vector<std::string> names;  // index: number - first_message
  std::unordered_map<std::string, unsigned> by_key;
};

Names& names() {
  static auto* n = new Names;  // never freed: the listening thread may use it during exit
  return *n;
}

// ---------------------------------------------------------------- mailboxes

struct Mailbox;

// Answer slot of a send between two threads of this program.
struct LocalReply {
  std::mutex mutex;  // leaf lock
  bool done = false;
  wire::Status status = wire::Status::not_answered;
  LResult result = 0;
  std::shared_ptr<Mailbox> waiter;  // woken when done
};

// One message on its way to a window's thread. Whoever holds it owes a synchronous sender
// its answer; a delivery dropped unanswered (window gone, thread ended, queue full)
// answers "not answered", so no sender waits for nothing.
struct Delivery {
  wire::Kind kind = wire::Kind::notify;
  std::uint32_t serial = 0;
  unsigned message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  std::uintptr_t dw_data = 0;
  std::string bytes;
  int reply_fd = -1;
  std::shared_ptr<LocalReply> local;

  Delivery() = default;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  Delivery(Delivery&& o) noexcept { *this = std::move(o); }
  Delivery& operator=(Delivery&& o) noexcept {
    if (this != &o) {
      answer(wire::Status::not_answered, 0);
      kind = o.kind;
      serial = o.serial;
      message = o.message;
      wparam = o.wparam;
      lparam = o.lparam;
      dw_data = o.dw_data;
      bytes = std::move(o.bytes);
      reply_fd = std::exchange(o.reply_fd, -1);
      local = std::move(o.local);
    }
    return *this;
  }
  ~Delivery() { answer(wire::Status::not_answered, 0); }

  bool posted() const { return kind == wire::Kind::close; }
  void answer(wire::Status status, LResult result);
};

struct Mailbox {
  std::mutex mutex;  // leaf lock: nothing is called while it is held
  std::deque<Delivery> queue;
  bool closed = false;
  const int event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Mailbox() {
    if (event_fd >= 0) ::close(event_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
  }
  void clear_wake() {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(event_fd, &v, sizeof v);
  }

  // Takes d when there is room; otherwise d stays with the caller (and answers when
  // dropped).
  bool push(Delivery& d) {
    {
      std::lock_guard lock(mutex);
      if (closed || queue.size() >= mailbox_limit) return false;
      queue.push_back(std::move(d));
    }
    wake();
    return true;
  }

  std::optional<Delivery> pop(bool include_posted) {
    std::lock_guard lock(mutex);
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!include_posted && it->posted()) continue;
      Delivery d = std::move(*it);
      queue.erase(it);
      return d;
    }
    return std::nullopt;
  }

  bool empty() {
    std::lock_guard lock(mutex);
    return queue.empty();
  }

  void close() {
    std::deque<Delivery> dropped;  // answered after the lock is released
    std::lock_guard lock(mutex);
    closed = true;
    dropped.swap(queue);
  }
};

void Delivery::answer(wire::Status status, LResult result) {
  if (reply_fd >= 0) {
    auto frame = wire::encode(wire::Reply{status, result});
    // The sender may have given up: a failed write only means nobody listens any more.
    [[maybe_unused]] auto n = ::send(reply_fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(reply_fd);
    reply_fd = -1;
  }
  if (local) {
    std::shared_ptr<Mailbox> waiter;
    {
      std::lock_guard lock(local->mutex);
      local->done = true;
      local->status = status;
      local->result = result;
      waiter = std::move(local->waiter);
    }
    if (waiter) waiter->wake();
    local.reset();
  }
}

// ---------------------------------------------------------------- window table

struct Entry {
  std::string class_key;  // case-folded class name
  std::uint64_t order = 0;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<Window::Handlers> handlers;
};

struct Table {
  std::mutex mutex;  // leaf lock: never held while a mailbox is used or a handler runs
  std::map<std::uint32_t, Entry> windows;
  std::uint32_t next_serial = 1;
  std::uint64_t next_order = 0;
};

Table& table() {
  static auto* t = [] {
    auto* t = new Table;  // never freed: the listening thread may use it during exit
    // A random start keeps a handle of an ended program from naming a window of a new
    // program that got the same pid.
    t->next_serial = std::random_device{}() | 1u;
    return t;
  }();
  return *t;
}

struct Target {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<Window::Handlers> handlers;
};

std::optional<Target> lookup(std::uint32_t serial) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.windows.find(serial);
  if (it == t.windows.end()) return std::nullopt;
  return Target{it->second.mailbox, it->second.handlers};
}

std::uint64_t own_identity() {
  static const std::uint64_t identity = processes::start_time(::getpid());
  return identity;
}

WindowHandle make_handle(std::uint32_t serial) {
  return (static_cast<std::uint64_t>(::getpid()) << 32) | serial;
}

std::uint32_t serial_of(WindowHandle h) { return static_cast<std::uint32_t>(h & 0xFFFFFFFFu); }

// The first own window of a class: its handle and creation order.
std::optional<std::pair<WindowHandle, std::uint64_t>> find_local(const std::string& class_key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const Entry* best = nullptr;
  std::uint32_t best_serial = 0;
  for (const auto& [serial, e] : t.windows)
    if (e.class_key == class_key && (!best || e.order < best->order)) {
      best = &e;
      best_serial = serial;
    }
  if (!best) return std::nullopt;
  return std::make_pair(make_handle(best_serial), best->order);
}

// ---------------------------------------------------------------- threads

struct ThreadState {
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  QPointer<QSocketNotifier> notifier;  // main thread: the event loop drains the mailbox
  ~ThreadState() { mailbox->close(); }
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

void dispatch(Delivery d);

int drain(ThreadState& st, bool include_posted) {
  st.mailbox->clear_wake();
  int n = 0;
  while (auto d = st.mailbox->pop(include_posted)) {
    dispatch(std::move(*d));
    ++n;
  }
  return n;
}

void hook_event_loop(ThreadState& st) {
  if (st.notifier) return;
  auto* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) return;
  // Parented to the application so that it goes before the event loop does.
  auto* n = new QSocketNotifier(st.mailbox->event_fd, QSocketNotifier::Read, app);
  QObject::connect(n, &QSocketNotifier::activated, n, [] { drain(thread_state(), true); });
  st.notifier = n;
}

// Runs a handler, keeping its exceptions out of the event loop and the sender.
template <typename F>
bool guarded(F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    log(std::string("a window's handler failed: ") + e.what());
  } catch (...) {
    log("a window's handler failed");
  }
  return false;
}

void dispatch(Delivery d) {
  auto target = lookup(d.serial);
  if (!target) return;  // the window is gone: a sender gets "not answered"
  auto& h = *target->handlers;
  switch (d.kind) {
    case wire::Kind::broadcast:
    case wire::Kind::notify:
      if (h.message) guarded([&] { h.message(d.message, d.wparam, d.lparam); });
      break;
    case wire::Kind::copy_data: {
      LResult result = 0;
      CopyData cd{d.wparam, d.dw_data, std::move(d.bytes)};
      if (!h.copy_data || guarded([&] { result = h.copy_data(cd); }))
        d.answer(wire::Status::answered, result);
      break;
    }
    case wire::Kind::close:
      if (h.close) guarded([&] { h.close(); });
      break;
    case wire::Kind::find:
      break;
  }
}

// Leaves a wake-up behind for posted messages that a send wait skipped, so that the
// event loop or the next process_thread_messages sees them.
struct RewakeLater {
  ThreadState& st;
  ~RewakeLater() {
    if (!st.mailbox->empty()) st.mailbox->wake();
  }
};

// Waits until fd shows events or the deadline passes. With serve, the messages sent to
// the calling thread's windows are handled meanwhile (posted ones wait).
bool wait_fd(int fd, short events, Clock::time_point deadline, bool serve) {
  ThreadState* st = serve ? &thread_state() : nullptr;
  for (;;) {
    if (st) drain(*st, false);
    pollfd fds[2] = {{fd, events, 0}, {st ? st->mailbox->event_fd : -1, POLLIN, 0}};
    int n = ::poll(fds, st ? 2 : 1, remaining_ms(deadline));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && fds[0].revents) return true;
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

// ---------------------------------------------------------------- sockets

std::string socket_dir() {
  std::string dir;
  try {
    dir = folders::runtime_dir() + "/msg";
  } catch (const folders::UnsafeFolder&) {
    return {};  // logged by folders
  }
  if (!folders::ensure_private_dir(dir)) return {};
  return dir;
}

std::string socket_name(pid_t pid, std::uint64_t start) {
  return std::to_string(pid) + "-" + std::to_string(start) + ".sock";
}

struct Program {
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::string path;
};

// The programs that listen, oldest first. Sockets of programs that ended are removed:
// their names carry the start time, so a live program can never own one of them.
std::vector<Program> list_programs(const std::string& dir) {
  std::vector<Program> programs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    auto name = entry.path().filename().string();
    unsigned long pid = 0;
    unsigned long long start = 0;
    char tail[8] = {};
    if (std::sscanf(name.c_str(), "%lu-%llu.%7s", &pid, &start, tail) != 3 || std::string(tail) != "sock" ||
        socket_name(static_cast<pid_t>(pid), start) != name)
      continue;
    Program p{static_cast<pid_t>(pid), start, entry.path().string()};
    if (processes::is_running(p.pid, p.start))
      programs.push_back(std::move(p));
    else
      ::unlink(p.path.c_str());
  }
  std::sort(programs.begin(), programs.end(),
            [](const Program& a, const Program& b) { return std::tie(a.start, a.pid) < std::tie(b.start, b.pid); });
  return programs;
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Connects to a program's socket; the socket must be ours and be served by that very
// process. A full connection queue is retried until the deadline.
int connect_to(const Program& p, Clock::time_point deadline) {
  struct stat st {};
  if (::lstat(p.path.c_str(), &st) != 0) return -1;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
    log("ignored " + p.path + ": not a socket of ours");
    return -1;
  }
  sockaddr_un addr;
  if (!fill_address(addr, p.path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && Clock::now() < deadline) {
      ::poll(nullptr, 0, 5);
      continue;
    }
    if (errno == EAGAIN) log("program " + std::to_string(p.pid) + " takes no messages (queue full)");
    ::close(fd);
    return -1;
  }
  auto cred = peer_of(fd);
  if (!cred || cred->uid != ::getuid() || cred->pid != p.pid) {
    log("refused to talk to " + p.path + ": served by another process or user");
    ::close(fd);
    return -1;
  }
  return fd;
}

bool expects_reply(wire::Kind k) { return k == wire::Kind::copy_data || k == wire::Kind::find; }

// One request to one program; for copy-data and find also its reply.
std::optional<wire::Reply> exchange(const Program& p, const wire::Request& request, Clock::time_point deadline,
                                    bool serve) {
  auto frame = wire::encode(request);
  if (frame.empty()) return std::nullopt;
  int fd = connect_to(p, deadline);
  if (fd < 0) return std::nullopt;
  std::optional<RewakeLater> rewake;
  if (serve) rewake.emplace(thread_state());
  std::optional<wire::Reply> reply;
  std::size_t sent = 0;
  while (sent < frame.size()) {
    auto n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && wait_fd(fd, POLLOUT, deadline, serve)) {
      continue;
    } else {
      ::close(fd);
      return std::nullopt;
    }
  }
  if (!expects_reply(request.kind)) {
    ::close(fd);
    return wire::Reply{wire::Status::answered, 0};
  }
  std::string buf;
  char chunk[64];
  while (buf.size() < wire::reply_size) {
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && wait_fd(fd, POLLIN, deadline, serve)) {
      continue;
    } else {
      break;  // closed without an answer, or out of time
    }
  }
  ::close(fd);
  return wire::decode_reply(buf);
}

Program program_of(pid_t pid) {
  auto start = processes::start_time(pid);
  auto dir = socket_dir();
  if (start == 0 || dir.empty()) return {};
  return Program{pid, start, dir + "/" + socket_name(pid, start)};
}

// ---------------------------------------------------------------- listening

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

// ---------------------------------------------------------------- sending

wire::Request request_for(wire::Kind kind, WindowHandle window, WParam wparam, LParam lparam) {
  wire::Request r;
  r.kind = kind;
  r.target = window;
  r.wparam = wparam;
  r.lparam = lparam;
  return r;
}

// Hands a delivery to a window of this program. A window of the calling thread is called
// at once when call_own is set (sent messages); otherwise the delivery is queued.
bool deliver_local(Delivery d, bool call_own) {
  auto target = lookup(d.serial);
  if (!target) return false;
  if (call_own && target->mailbox == thread_state().mailbox) {
    dispatch(std::move(d));
    return true;
  }
  return target->mailbox->push(d);
}

}  // namespace

// ---------------------------------------------------------------- public calls

unsigned register_message(std::string_view name) {
  if (name.empty() || name.size() > wire::max_name || name.find('\0') != std::string_view::npos) return 0;
  auto key = fold_case(name);
  auto& n = names();
  std::lock_guard lock(n.mutex);
  if (auto it = n.by_key.find(key); it != n.by_key.end()) return it->second;
  if (n.names.size() > last_message - first_message) return 0;
  unsigned id = first_message + static_cast<unsigned>(n.names.size());
  n.names.emplace_back(name);
  n.by_key.emplace(std::move(key), id);
  return id;
}

std::string message_name(unsigned message) {
  auto& n = names();
  std::lock_guard lock(n.mutex);
  if (message < first_message || message - first_message >= n.names.size()) return {};
  return n.names[message - first_message];
}

Window::Window(std::string class_name)
    : class_name_(std::move(class_name)), handlers_(std::make_shared<Handlers>()) {
  auto& st = thread_state();
  hook_event_loop(st);
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::uint32_t serial = t.next_serial;
    while (serial == 0 || t.windows.count(serial)) ++serial;
    t.next_serial = serial + 1;
    t.windows.emplace(serial, Entry{fold_case(class_name_), t.next_order++, st.mailbox, handlers_});
    handle_ = make_handle(serial);
  }
  server();  // the first window opens the program's socket
}

Window::~Window() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.windows.erase(serial_of(handle_));
}

void Window::on_message(std::function<void(unsigned, WParam, LParam)> handler) {
  handlers_->message = std::move(handler);
}
void Window::on_copy_data(std::function<LResult(const CopyData&)> handler) {
  handlers_->copy_data = std::move(handler);
}
void Window::on_close(std::function<void()> handler) { handlers_->close = std::move(handler); }

bool broadcast(unsigned message, WParam wparam, LParam lparam) {
  auto name = message_name(message);
  if (name.empty()) return false;
  if (auto dir = socket_dir(); !dir.empty()) {
    auto r = request_for(wire::Kind::broadcast, 0, wparam, lparam);
    r.text = name;
    for (const auto& p : list_programs(dir))
      if (p.pid != ::getpid()) exchange(p, r, Clock::now(), false);
  }
  // Own windows: other threads get it queued, the calling thread's are called now.
  std::vector<std::uint32_t> serials;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& [serial, e] : t.windows) serials.push_back(serial);
  }
  for (auto serial : serials) {
    Delivery d;
    d.kind = wire::Kind::broadcast;
    d.serial = serial;
    d.message = message;
    d.wparam = wparam;
    d.lparam = lparam;
    deliver_local(std::move(d), true);
  }
  return true;
}

bool broadcast(std::string_view name, WParam wparam, LParam lparam) {
  return broadcast(register_message(name), wparam, lparam);
}

bool notify(WindowHandle window, unsigned message, WParam wparam, LParam lparam) {
  auto name = message_name(message);
  if (name.empty() || window == 0) return false;
  if (window_process(window) == ::getpid()) {
    Delivery d;
    d.kind = wire::Kind::notify;
    d.serial = serial_of(window);
    d.message = message;
    d.wparam = wparam;
    d.lparam = lparam;
    return deliver_local(std::move(d), true);
  }
  auto p = program_of(window_process(window));
  if (p.pid == 0) return false;
  auto r = request_for(wire::Kind::notify, window, wparam, lparam);
  r.text = name;
  return exchange(p, r, Clock::now(), false).has_value();
}

bool post_close(WindowHandle window) {
  if (window == 0) return false;
  if (window_process(window) == ::getpid()) {
    Delivery d;
    d.kind = wire::Kind::close;
    d.serial = serial_of(window);
    return deliver_local(std::move(d), false);
  }
  auto p = program_of(window_process(window));
  if (p.pid == 0) return false;
  return exchange(p, request_for(wire::Kind::close, window, 0, 0), Clock::now(), false).has_value();
}

WindowHandle find_window(std::string_view class_name, milliseconds timeout) {
  if (class_name.empty()) return 0;
  const auto key = fold_case(class_name);
  auto dir = socket_dir();
  auto programs = dir.empty() ? std::vector<Program>{} : list_programs(dir);
  // This program takes its place among the others by its start time, listening or not.
  if (std::none_of(programs.begin(), programs.end(), [](const Program& p) { return p.pid == ::getpid(); })) {
    Program self{::getpid(), own_identity(), {}};
    programs.insert(std::upper_bound(programs.begin(), programs.end(), self,
                                     [](const Program& a, const Program& b) {
                                       return std::tie(a.start, a.pid) < std::tie(b.start, b.pid);
                                     }),
                    self);
  }
  for (const auto& p : programs) {
    if (p.pid == ::getpid()) {
      if (auto found = find_local(key)) return found->first;
      continue;
    }
    auto r = request_for(wire::Kind::find, 0, 0, 0);
    r.text = std::string(class_name);
    // Each program gets the whole time of its own: a stopped or hung program must not
    // use up the time of the programs after it.
    auto reply = exchange(p, r, Clock::now() + timeout, false);
    if (reply && reply->status == wire::Status::answered && reply->result != 0 &&
        window_process(static_cast<WindowHandle>(reply->result)) == p.pid)
      return static_cast<WindowHandle>(reply->result);
  }
  return 0;
}

std::optional<LResult> send_copy_data(WindowHandle window, WParam wparam, std::uintptr_t dw_data,
                                      std::string_view bytes, milliseconds timeout) {
  if (window == 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  if (window_process(window) == ::getpid()) {
    auto& st = thread_state();
    auto local = std::make_shared<LocalReply>();
    local->waiter = st.mailbox;
    Delivery d;
    d.kind = wire::Kind::copy_data;
    d.serial = serial_of(window);
    d.wparam = wparam;
    d.dw_data = dw_data;
    d.bytes = std::string(bytes);
    d.local = local;
    if (!deliver_local(std::move(d), true)) return std::nullopt;
    RewakeLater rewake{st};
    for (;;) {
      drain(st, false);
      {
        std::lock_guard lock(local->mutex);
        if (local->done) {
          if (local->status != wire::Status::answered) return std::nullopt;
          return local->result;
        }
      }
      if (Clock::now() >= deadline) return std::nullopt;
      pollfd fd{st.mailbox->event_fd, POLLIN, 0};
      ::poll(&fd, 1, remaining_ms(deadline));
    }
  }
  auto p = program_of(window_process(window));
  if (p.pid == 0) return std::nullopt;
  auto r = request_for(wire::Kind::copy_data, window, wparam, 0);
  if (auto name = message_name(static_cast<unsigned>(dw_data)); !name.empty() && dw_data <= last_message)
    r.text = name;
  else
    r.number = dw_data;
  r.payload = std::string(bytes);
  auto reply = exchange(p, r, deadline, true);
  if (!reply || reply->status != wire::Status::answered) return std::nullopt;
  return reply->result;
}

int process_thread_messages(milliseconds timeout) {
  auto& st = thread_state();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int n = drain(st, true);
    if (n > 0 || Clock::now() >= deadline) return n;
    pollfd fd{st.mailbox->event_fd, POLLIN, 0};
    ::poll(&fd, 1, remaining_ms(deadline));
  }
}

std::string socket_path() { return server().path(); }

}  // namespace platform::messages
