/*
 * One worker thread, started by the constructor, drains a queue of tasks guarded by mutex_ and
 * changed_. post wraps a change into a task, wait_idle blocks until the queue is empty and nothing
 * runs, and stop empties the queue and joins the thread.
 */
#include "fskit_notifier.h"

namespace platform::fskit {

Notifier::Notifier(Deliver deliver) : deliver_(std::move(deliver)), thread_([this] { run(); }) {}

Notifier::~Notifier() { stop(); }

void Notifier::post(const std::string& path, ChangeAction action) {
  // path is captured by value: the caller's string may be gone before delivery.
  post_task([this, path, action] { deliver_(path, action); });
}

void Notifier::post_task(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  changed_.notify_all();
}

bool Notifier::wait_idle() {
  std::unique_lock lock(mutex_);
  // Also wakes on stop, so a waiter cannot hang.
  changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
  return !stopping_;
}

void Notifier::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Notifier::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Checked before the queue: once stopping, nothing queued runs.
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Unlocked while the task runs, so posters never wait on delivery.
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A change that cannot be delivered only leaves a cache entry to expire.
    }
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace platform::fskit
