// A thread of its own that delivers directory-change notifications.
//
// libfuse documents that invalidating a kernel entry from inside a request handler can
// deadlock (the kernel holds the directory's lock while it waits for that handler).
// Handlers therefore only queue a change here; the notifier thread sends it later,
// holding no lock of the kit while it does.
#pragma once

#include "fskit_types.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform::fskit {

class Notifier {
 public:
  using Deliver = std::function<void(const std::string& path, ChangeAction action)>;

  // deliver runs on the notifier thread, once per queued change, in queue order.
  explicit Notifier(Deliver deliver);
  ~Notifier();  // stop()
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a change; never blocks on delivery. Ignored after stop().
  void post(const std::string& path, ChangeAction action);
  // Queues other work that may not run inside a handler, in the same order.
  void post_task(std::function<void()> task);
  // Waits until every change queued so far was delivered (false after stop()).
  bool wait_idle();
  // Drops what is still queued, lets a running delivery finish and ends the thread.
  void stop();

 private:
  void run();

  Deliver deliver_;
  // Guards queue_, busy_ and stopping_. A leaf: never held while deliver_ runs.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::fskit
