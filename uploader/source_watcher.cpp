#include "uploader/source_watcher.h"

#include <utility>
#include <vector>

TSourceWatcher::~TSourceWatcher() {
  {
    std::lock_guard l(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

TSourceWatcher::TWatch::TWatch(TSourceWatcher& Watcher, std::string Path,
                               std::optional<platform::files::ContentStamp> Stamp, std::function<void()> OnChange)
    : FWatcher(Watcher) {
  bool wake = false;
  {
    std::lock_guard l(Watcher.FLock);
    FId = Watcher.FNextId++;
    Watcher.FWatches.emplace(FId, TEntry{std::move(Path), Stamp, std::move(OnChange)});
    // A thread that cannot be made leaves the watch without looks (the check before the
    // completion still catches a change).
    if (!Watcher.FThread.joinable()) {
      try {
        Watcher.FThread = std::thread([&Watcher] { Watcher.Run(); });
      } catch (const std::system_error&) {
      }
    }
    // Only a thread that waits for a first watch is woken; one between its looks takes
    // the new watch at its next look (a wake-up per upload would cost more than the look).
    wake = Watcher.FIdle;
  }
  if (wake) Watcher.FWake.notify_all();
}

TSourceWatcher::TWatch::~TWatch() {
  std::lock_guard l(FWatcher.FLock);
  FWatcher.FWatches.erase(FId);
}

void TSourceWatcher::Run() {
  std::unique_lock l(FLock);
  std::vector<std::pair<std::uint64_t, std::string>> looks;
  std::vector<std::pair<std::uint64_t, std::optional<platform::files::ContentStamp>>> seen;
  while (!FStop) {
    if (FWatches.empty()) {
      FIdle = true;
      FWake.wait(l, [this] { return FStop || !FWatches.empty(); });
      FIdle = false;
      continue;
    }
    if (FWake.wait_for(l, kPollInterval, [this] { return FStop; })) break;
    looks.clear();
    for (const auto& [id, entry] : FWatches) looks.emplace_back(id, entry.Path);
    // The files are looked at without the lock: a watch may start or end meanwhile.
    l.unlock();
    seen.clear();
    for (const auto& [id, path] : looks) seen.emplace_back(id, platform::files::content_stamp(path));
    l.lock();
    for (const auto& [id, stamp] : seen) {
      const auto it = FWatches.find(id);
      if (FStop || it == FWatches.end() || !it->second.OnChange || stamp == it->second.Stamp) continue;
      // Once only: the watch stays until its owner ends it.
      const auto onChange = std::move(it->second.OnChange);
      it->second.OnChange = nullptr;
      onChange();
    }
  }
}
