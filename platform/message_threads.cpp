// Mailboxes: each thread that owns windows has one; a message reaches a window on its
// thread, when that thread processes messages.
#include "message_internals.h"

#include <QCoreApplication>
#include <QThread>

#include <cerrno>
#include <poll.h>

namespace platform::messages {
namespace internal {

void Delivery::answer(wire::Status status, LResult result) {
  if (reply_to) {
    auto frame = wire::encode(wire::Reply{status, result});
    // The sender may have given up: a failed write only means nobody listens any more.
    [[maybe_unused]] auto n = ::send(reply_to->fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    reply_to.reset();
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

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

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

namespace {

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

}  // namespace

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

bool deliver_local(Delivery d, bool call_own) {
  auto target = lookup(d.serial);
  if (!target) return false;
  if (call_own && target->mailbox == thread_state().mailbox) {
    dispatch(std::move(d));
    return true;
  }
  return target->mailbox->push(d);
}

}  // namespace internal

using namespace internal;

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

}  // namespace platform::messages
