// The parts of program messages that its files share (messages.h is the interface):
//   message_names.cpp      registered message names and their numbers
//   message_windows.cpp    this program's window table and the Window class
//   message_threads.cpp    mailboxes: delivering a message on its window's thread
//   message_sockets.cpp    the programs' sockets: finding, connecting, one exchange
//   message_listener.cpp   this program's socket and the requests that come in on it
//   messages.cpp           the senders: broadcast, notify, post_close, find_window,
//                          send_copy_data
// Internal to the platform layer.
#pragma once

#include "message_wire.h"
#include "messages.h"

#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace platform::messages {

struct Window::Handlers {
  std::function<void(unsigned, WParam, LParam)> message;
  std::function<LResult(const CopyData&)> copy_data;
  std::function<void()> close;
};

namespace internal {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned first_message = 0xC000;
constexpr unsigned last_message = 0xFFFF;
// As a desktop thread's queue, a thread that never processes messages stops taking them.
constexpr std::size_t mailbox_limit = 10000;
constexpr std::size_t max_connections = 512;
constexpr milliseconds request_read_limit{10000};

// Our programs never change their user: asked once, not for every message.
inline uid_t own_uid() {
  static const uid_t uid = ::getuid();
  return uid;
}

inline void log(const std::string& text) { std::fprintf(stderr, "velmo messages: %s\n", text.c_str()); }

inline int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 60 * 60));
}

// ---- registered names (message_names.cpp)

struct Names {
  std::mutex mutex;  // leaf lock
  std::vector<std::string> names;  // index: number - first_message
  std::unordered_map<std::string, unsigned> by_key;
};

Names& names();

// ---- mailboxes (message_threads.cpp)

struct Mailbox;

// Answer slot of a send between two threads of this program.
struct LocalReply {
  std::mutex mutex;  // leaf lock
  bool done = false;
  wire::Status status = wire::Status::not_answered;
  LResult result = 0;
  std::shared_ptr<Mailbox> waiter;  // woken when done
};

// A sender's connection, which it keeps for its next requests. Its descriptor is closed
// when neither the listener nor an answer still owed on it holds it (a number closed
// while an answer is on its way could be another file's by then).
struct Channel {
  explicit Channel(int Fd) : fd(Fd) {}
  ~Channel() { ::close(fd); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  const int fd;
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
  std::shared_ptr<Channel> reply_to;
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
      reply_to = std::move(o.reply_to);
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

  // The event is written once until it is read: a thread woken already needs no second
  // wake-up, and one that was not woken has nothing to read (a call each either way).
  std::atomic<bool> signalled{false};

  void wake() {
    if (signalled.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
  }
  // Before the queue is looked at: what is pushed after this wakes the thread again. The
  // mark stays while its event is not there yet (a wake between its mark and its write):
  // that write comes, and is read at the next look.
  void clear_wake() {
    if (!signalled.load()) return;
    std::uint64_t v;
    if (::read(event_fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) signalled.store(false);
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

// ---- window table (message_windows.cpp)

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

Table& table();

struct Target {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<Window::Handlers> handlers;
};

// The window of this program with that serial, or nullopt.
std::optional<Target> lookup(std::uint32_t serial);
// This program's start time, which its socket's name carries.
std::uint64_t own_identity();
WindowHandle make_handle(std::uint32_t serial);
inline std::uint32_t serial_of(WindowHandle h) { return static_cast<std::uint32_t>(h & 0xFFFFFFFFu); }
// The first own window of a class: its handle and creation order.
std::optional<std::pair<WindowHandle, std::uint64_t>> find_local(const std::string& class_key);

// ---- threads (message_threads.cpp)

struct ThreadState {
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  QPointer<QSocketNotifier> notifier;  // main thread: the event loop drains the mailbox
  ~ThreadState() { mailbox->close(); }
};

ThreadState& thread_state();
// Handles what waits in the thread's mailbox (posted messages only with include_posted).
int drain(ThreadState& st, bool include_posted);
// On the main thread of a Qt application: the event loop drains the mailbox.
void hook_event_loop(ThreadState& st);
// Runs the delivery's handler on the calling thread.
void dispatch(Delivery d);

// Leaves a wake-up behind for posted messages that a send wait skipped, so that the
// event loop or the next process_thread_messages sees them.
struct RewakeLater {
  explicit RewakeLater(ThreadState& State) : st(State) {}
  RewakeLater(const RewakeLater&) = delete;
  RewakeLater& operator=(const RewakeLater&) = delete;
  ThreadState& st;
  ~RewakeLater() {
    if (!st.mailbox->empty()) st.mailbox->wake();
  }
};

// Waits until fd shows events or the deadline passes. With serve, the messages sent to
// the calling thread's windows are handled meanwhile (posted ones wait).
bool wait_fd(int fd, short events, Clock::time_point deadline, bool serve);

// Hands a delivery to a window of this program. A window of the calling thread is called
// at once when call_own is set (sent messages); otherwise the delivery is queued.
bool deliver_local(Delivery d, bool call_own);

// ---- sockets (message_sockets.cpp)

struct Program {
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::string path;
  bool by_connection = false;  // named by a kept connection, not looked up
};

// The private folder of the sockets; empty when there is none.
std::string socket_dir();
std::string socket_name(pid_t pid, std::uint64_t start);
// The programs that listen, oldest first. Sockets of programs that ended are removed:
// their names carry the start time, so a live program can never own one of them.
std::vector<Program> list_programs(const std::string& dir);
bool fill_address(sockaddr_un& addr, const std::string& path);
std::optional<ucred> peer_of(int fd);
// One request to one program; for copy-data and find also its reply.
std::optional<wire::Reply> exchange(const Program& p, const wire::Request& request, Clock::time_point deadline,
                                    bool serve);
// The program of pid as its socket names it; pid 0 when it does not run.
Program program_of(pid_t pid);

// ---- listening (message_listener.cpp)

// Starts listening on this program's socket, once; its path, empty when listening failed.
const std::string& listen_for_messages();

// ---- sending (messages.cpp)

wire::Request request_for(wire::Kind kind, WindowHandle window, WParam wparam, LParam lparam);

}  // namespace internal
}  // namespace platform::messages
