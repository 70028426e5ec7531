// Watches the files of the running tries: once a file changes, the bytes on their way
// belong to an older content, so its try is stopped at once (the watch's OnChange) rather
// than completed or resumed. One thread looks at every watched file in turn (every
// 200 ms), made with the first watch and kept until the watcher ends.
#pragma once

#include "platform/file_stamp.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class TSourceWatcher {
 public:
  TSourceWatcher() = default;
  ~TSourceWatcher();
  TSourceWatcher(const TSourceWatcher&) = delete;
  TSourceWatcher& operator=(const TSourceWatcher&) = delete;

  // One watched file for the life of the object. OnChange runs at most once, on the
  // watcher's thread; once the object is gone it neither runs nor is running.
  class TWatch {
   public:
    TWatch(TSourceWatcher& Watcher, std::string Path, std::optional<platform::files::ContentStamp> Stamp,
           std::function<void()> OnChange);
    ~TWatch();
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;

   private:
    TSourceWatcher& FWatcher;
    std::uint64_t FId;
  };

  static constexpr auto kPollInterval = std::chrono::milliseconds(200);

 private:
  struct TEntry {
    std::string Path;
    std::optional<platform::files::ContentStamp> Stamp;
    std::function<void()> OnChange;
  };

  void Run();

  std::mutex FLock;  // guards everything below; OnChange runs under it, which a watch's end waits for
  std::condition_variable FWake;
  std::map<std::uint64_t, TEntry> FWatches;
  std::uint64_t FNextId = 0;
  bool FStop = false;
  bool FIdle = false;  // the thread waits for a first watch
  std::thread FThread;
};
