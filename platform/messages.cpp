// Program messages: the senders (broadcast, notify, post_close, find_window,
// send_copy_data). The other parts are listed in message_internals.h.
#include "message_internals.h"

#include "text_case.h"

#include <atomic>
#include <poll.h>
#include <pthread.h>

namespace platform::messages {
namespace internal {

// Sets only the fields common to every kind; callers add text, number or payload.
wire::Request request_for(wire::Kind kind, WindowHandle window, WParam wparam, LParam lparam) {
  wire::Request r;
  r.kind = kind;
  r.target = window;
  r.wparam = wparam;
  r.lparam = lparam;
  return r;
}

// This process's pid, asked once rather than at each message; a child of fork() asks
// again.
pid_t own_pid() {
  static std::atomic<pid_t> pid{0};
  static const bool once = [] {
    ::pthread_atfork(nullptr, nullptr, [] { pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)once;
  pid_t known = pid.load(std::memory_order_relaxed);
  if (known == 0) {
    known = ::getpid();
    pid.store(known, std::memory_order_relaxed);
  }
  return known;
}

}  // namespace internal

using namespace internal;

bool broadcast(unsigned message, WParam wparam, LParam lparam) {
  // An unregistered number, such as the 0 returned for a rejected name, yields an empty name, so
  // both overloads return false.
  auto name = message_name(message);
  if (name.empty()) return false;
  if (auto dir = socket_dir(); !dir.empty()) {
    auto r = request_for(wire::Kind::broadcast, 0, wparam, lparam);
    r.text = name;
    // A deadline of now gives up at once on a program with a full queue, so one hung program does
    // not hold up the rest. Our own windows are reached through the table below.
    for (const auto& p : list_programs(dir))
      if (p.pid != own_pid()) exchange(p, r, Clock::now(), false);
  }
  // Own windows: other threads get it queued, the calling thread's are called now.
  std::vector<std::uint32_t> serials;
  {
    // Serials are copied and the lock is released before delivering, because deliver_local looks
    // each one up under this same mutex. A window destroyed in between fails that lookup and is
    // skipped.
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
  // A handle whose high bits are our pid goes straight to the mailbox, with no socket.
  if (window_process(window) == own_pid()) {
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
  // Notify expects no reply, so a value here means the frame was sent, not that the window exists.
  return exchange(p, r, Clock::now(), false).has_value();
}

bool post_close(WindowHandle window) {
  if (window == 0) return false;
  if (window_process(window) == own_pid()) {
    Delivery d;
    d.kind = wire::Kind::close;
    d.serial = serial_of(window);
    // call_own is false, so even a window of this thread gets the close queued and runs on_close
    // only when its thread processes messages.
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
  if (std::none_of(programs.begin(), programs.end(), [](const Program& p) { return p.pid == own_pid(); })) {
    // A program that is not listening has no socket and is missing from the list. It is inserted
    // at its start time with the same ordering, so the oldest program is still asked first.
    Program self{own_pid(), own_identity(), {}};
    programs.insert(std::upper_bound(programs.begin(), programs.end(), self,
                                     [](const Program& a, const Program& b) {
                                       return std::tie(a.start, a.pid) < std::tie(b.start, b.pid);
                                     }),
                    self);
  }
  for (const auto& p : programs) {
    if (p.pid == own_pid()) {
      if (auto found = find_local(key)) return found->first;
      continue;
    }
    auto r = request_for(wire::Kind::find, 0, 0, 0);
    r.text = std::string(class_name);
    // Each program gets the whole time of its own: a stopped or hung program must not
    // use up the time of the programs after it.
    auto reply = exchange(p, r, Clock::now() + timeout, false);
    // A handle is accepted only if its pid is the program asked; 0 means that program has no such
    // window.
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
  if (window_process(window) == own_pid()) {
    auto& st = thread_state();
    // The reply record is shared with the delivery, whose answer sets done and wakes this mailbox.
    // A window on this thread is dispatched inside deliver_local, so done is set before the loop
    // starts.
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
      // Keeps handling this thread's own incoming messages while it waits, leaving posted ones
      // (include_posted false) queued.
      drain(st, false);
      {
        std::lock_guard lock(local->mutex);
        if (local->done) {
          if (local->status != wire::Status::answered) return std::nullopt;
          return local->result;
        }
      }
      // The time runs out only after done was checked, so an answer that came just before the
      // deadline still counts.
      if (Clock::now() >= deadline) return std::nullopt;
      pollfd fd{st.mailbox->event_fd, POLLIN, 0};
      ::poll(&fd, 1, remaining_ms(deadline));
    }
  }
  auto p = program_of(window_process(window));
  if (p.pid == 0) return std::nullopt;
  auto r = request_for(wire::Kind::copy_data, window, wparam, 0);
  // The range check stops the unsigned cast from folding a large number into a registered one. For
  // example, 0x1'0000'C000 would become 0xC000; it is sent as a plain number instead.
  if (auto name = message_name(static_cast<unsigned>(dw_data)); !name.empty() && dw_data <= last_message)
    r.text = name;
  else
    r.number = dw_data;
  r.payload = std::string(bytes);
  // serve lets this wait answer messages for our own windows, so two programs sending copy-data to
  // each other both get replies.
  auto reply = exchange(p, r, deadline, true);
  // no_window and not_answered give nullopt, like a failed exchange.
  if (!reply || reply->status != wire::Status::answered) return std::nullopt;
  return reply->result;
}

}  // namespace platform::messages
