#include "main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace platform {
namespace {

struct CallState {
  std::mutex mutex;  // guards done and error; taken alone
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;
  std::atomic<bool> abandoned{false};
};

// The abandon flag of the carried call that runs now on this thread (nested calls stack).
thread_local std::shared_ptr<const std::atomic<bool>> t_current_call;

}  // namespace

bool is_main_thread() {
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

bool run_on_main_thread(std::function<void()> fn, std::chrono::milliseconds timeout) {
  auto* app = QCoreApplication::instance();
  if (is_main_thread()) {
    fn();
    return true;
  }
  if (QCoreApplication::closingDown()) return false;

  auto state = std::make_shared<CallState>();
  bool queued = QMetaObject::invokeMethod(
      app,
      [state, fn = std::move(fn)] {
        if (state->abandoned) return;  // the caller is gone: do not start
        std::shared_ptr<const std::atomic<bool>> flag(state, &state->abandoned);
        auto outer = std::exchange(t_current_call, flag);
        std::exception_ptr error;
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        t_current_call = std::move(outer);
        std::lock_guard lock(state->mutex);
        state->error = error;
        state->done = true;
        state->finished.notify_all();
      },
      Qt::QueuedConnection);
  if (!queued) return false;

  std::unique_lock lock(state->mutex);
  if (!state->finished.wait_for(lock, timeout, [&] { return state->done; })) {
    state->abandoned = true;
    return false;
  }
  if (state->error) std::rethrow_exception(state->error);
  return true;
}

void post_to_main_thread(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (is_main_thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
          // Nobody waits for posted work; an escaping exception would end the event loop.
        }
      },
      Qt::QueuedConnection);
}

std::shared_ptr<const std::atomic<bool>> main_thread_call_abandoned() { return t_current_call; }

}  // namespace platform
