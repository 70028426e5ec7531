// IPChangeNotify: a thread that waits for changes of the computer's IP addresses and runs
// a handler on the main thread for each one (platform/network_change.h does the waiting).
//
// The handler is queued to the main thread without waiting for it: a main thread that
// cancels the watcher while a change is being delivered must not wait for itself. Once
// CancelNotify has returned (on the main thread), no handler runs any more, also none
// already queued.
#pragma once

#include "platform/network_change.h"

#include <atomic>
#include <functional>
#include <memory>

class TIPChangeNotifyThread {
 public:
  using TNotifyEvent = std::function<void(TIPChangeNotifyThread* Sender)>;

  // Made suspended: Start begins the wait.
  explicit TIPChangeNotifyThread(TNotifyEvent OnIPChangeNotify);
  ~TIPChangeNotifyThread();  // cancels and ends the thread
  TIPChangeNotifyThread(const TIPChangeNotifyThread&) = delete;
  TIPChangeNotifyThread& operator=(const TIPChangeNotifyThread&) = delete;

  // False when the platform gives no address notifications (the error is logged).
  bool Start();
  // Clears the handler, marks the thread terminated and ends its wait; true when it was
  // waiting. Call on the main thread.
  bool CancelNotify();
  bool Running() const { return FWatcher && FWatcher->running(); }

 private:
  // Shared with queued deliveries, which may run after this object is gone.
  struct TShared {
    std::atomic<bool> Terminated{false};
    TNotifyEvent OnIPChangeNotify;  // read and cleared on the main thread only
  };
  std::shared_ptr<TShared> FShared;
  std::unique_ptr<platform::NetworkChangeWatcher> FWatcher;
};
