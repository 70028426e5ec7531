/*
 * Watches for network address changes and queues each one to the main thread. Each queued delivery
 * holds only a weak reference to the shared state, so one that runs after cancellation or
 * destruction does nothing. Start creates the watcher once, and CancelNotify clears the handler.
 */
#include "uploader/ip_change_notify.h"

#include "client/velmoapps_common.h"
#include "platform/main_thread.h"

TIPChangeNotifyThread::TIPChangeNotifyThread(TNotifyEvent OnIPChangeNotify)
    : FShared(std::make_shared<TShared>()) {
  FShared->OnIPChangeNotify = std::move(OnIPChangeNotify);
}

TIPChangeNotifyThread::~TIPChangeNotifyThread() { CancelNotify(); }

bool TIPChangeNotifyThread::Start() {
  // A repeated Start reuses the existing watcher and only reports whether it runs.
  if (FWatcher) return FWatcher->running();
  std::weak_ptr<TShared> weak = FShared;
  FWatcher = std::make_unique<platform::NetworkChangeWatcher>([this, weak] {
    platform::post_to_main_thread([weak, this] {
      auto shared = weak.lock();
      if (!shared || shared->Terminated || !shared->OnIPChangeNotify) return;
      // Copied first, so a handler that calls CancelNotify does not destroy the callable it is
      // running in.
      auto handler = shared->OnIPChangeNotify;
      handler(this);
    });
  });
  std::string error;
  if (!FWatcher->start(&error)) {
    WriteLog("Network changes are not watched: " + error, "error", true);
    return false;
  }
  return true;
}

bool TIPChangeNotifyThread::CancelNotify() {
  FShared->OnIPChangeNotify = nullptr;
  FShared->Terminated = true;
  return FWatcher ? FWatcher->cancel() : false;
}
