// Network change: a thread that waits for the computer's IP addresses to change (in place
// of the desktop's address-change notification).
//
// It listens on a netlink route socket to the IPv4 and IPv6 address groups; each wake-up
// that brings one or more address messages (new or removed address), or a lost batch
// (the socket's buffer overflowed), counts as one change. cancel() ends the wait at once
// from any thread through an eventfd.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class NetworkChangeWatcher {
 public:
  // on_change runs on the watcher's thread, once per change, never after cancel() has
  // returned.
  explicit NetworkChangeWatcher(std::function<void()> on_change);
  ~NetworkChangeWatcher();  // cancels and joins
  NetworkChangeWatcher(const NetworkChangeWatcher&) = delete;
  NetworkChangeWatcher& operator=(const NetworkChangeWatcher&) = delete;

  // Opens the netlink socket and starts the thread; false (and *error) when the socket
  // cannot be opened or bound. Call once.
  bool start(std::string* error = nullptr);
  // Clears the handler and ends the wait; true when the thread was waiting. Any thread
  // except the watcher's own (from its handler it only clears the handler and wakes it).
  bool cancel();
  bool running() const { return running_; }
  // Changes seen so far.
  int changes() const { return changes_; }

 private:
  void run();

  std::mutex handler_lock_;  // guards on_change_; held while it runs; taken alone
  std::function<void()> on_change_;
  int netlink_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<int> changes_{0};
};

}  // namespace platform
