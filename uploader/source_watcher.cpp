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
  std::lock_guard l(Watcher.FLock);
  FId = Watcher.FNextId++;
  // Only a thread without watches waits for one; the others look at the new one in turn.
  const bool first = Watcher.FWatches.empty();
  Watcher.FWatches.emplace(FId, TEntry{std::move(Path), Stamp, std::move(OnChange)});
  // A thread that cannot be made leaves the watch without looks (the check before the
  // completion still catches a change).
  if (!Watcher.FThread.joinable()) {
    try {
      Watcher.FThread = std::thread([&Watcher] { Watcher.Run(); });
    } catch (const std::system_error&) {
    }
  }
  if (first) Watcher.FWake.notify_all();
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
      FWake.wait(l, [this] { return FStop || !FWatches.empty(); });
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
