// Carrying work to the GUI (main) thread from any thread.
//
// The main thread is the thread of the Qt application object. Work handed to it runs
// from its event loop (also a nested one: a modal dialog, a QEventLoop that waits for a
// worker). The caller waits with a time-out.
//
// The rule that keeps this free of deadlocks: the main thread never blocks without
// processing events while a worker may be waiting on it. If it does anyway, the worker's
// wait ends at its time-out and the call counts as not done (prompts answer "cancelled");
// the queued work is then skipped when it has not started yet. Called on the main thread
// itself, the work runs at once, without time-out. Without an application object it runs
// on the calling thread.
//
// Work may outlive the caller's wait (time-out while it runs), so it must own what it
// uses: capture by value, never references to the caller's locals.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// True on the application object's thread, and when there is no application object.
bool is_main_thread();

// Runs fn on the main thread and waits up to timeout. True when fn ran to its end (an
// exception from fn is rethrown here); false on time-out or while the application
// shuts down.
bool run_on_main_thread(std::function<void()> fn, std::chrono::milliseconds timeout);

// The same for a result; nullopt when fn did not complete in time.
template <class R>
std::optional<R> call_on_main_thread(std::function<R()> fn, std::chrono::milliseconds timeout) {
  auto result = std::make_shared<std::optional<R>>();
  if (!run_on_main_thread([result, fn = std::move(fn)] { *result = fn(); }, timeout))
    return std::nullopt;
  return std::move(*result);
}

// Queues fn for the main thread and returns at once (runs it at once on the main thread).
void post_to_main_thread(std::function<void()> fn);

// Inside work run by run_on_main_thread: a flag that turns true when the waiting caller
// has given up. Long work (a modal dialog) captures it when it starts and closes itself
// once it is set. nullptr outside such work.
std::shared_ptr<const std::atomic<bool>> main_thread_call_abandoned();

}  // namespace platform
