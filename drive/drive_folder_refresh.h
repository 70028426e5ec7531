// Background folder refresh: folders that the server is still assembling are listed
// again every 3 seconds while a window shows them, and folders on screen are marked
// stale when another program changed them.
//
// "On screen" on this desktop: a folder that a process of this user watches with
// inotify (a file manager's window) or that was listed through the mount in the last
// few seconds (a file dialog, a terminal); the file-system kit keeps both.
#pragma once

#include "drive/cloud_file.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// How long a listing through the mount counts as a folder on screen: longer than the
// 3 seconds a poll waits before it looks.
inline constexpr std::chrono::seconds kListedFolderShownFor{10};
// The pause of the poll before its first look and between refreshes.
inline constexpr std::chrono::milliseconds kFolderRefreshPollPause{3000};

// Marks Folder's listing and those of its loaded sub-folders (not deeper than loaded
// ones) to be taken again: TimeLoaded := 0. The caller holds the drive's tree lock.
void InvalidateFolder(TCloudFile& Folder);

// The threads of one drive's polls. Each runs one function and ends; Stop wakes their
// pauses, refuses new ones and waits for every thread; Resume accepts new ones again.
class TFolderRefreshPolls {
 public:
  TFolderRefreshPolls() = default;
  ~TFolderRefreshPolls();
  TFolderRefreshPolls(const TFolderRefreshPolls&) = delete;
  TFolderRefreshPolls& operator=(const TFolderRefreshPolls&) = delete;

  // Runs Body on a thread of its own; false (nothing runs) while stopped.
  bool Start(std::function<void()> Body);
  // Waits the pause of Rule (the session clock may shorten it); false when the polls are
  // stopping, at once or during the pause.
  bool Pause(std::chrono::milliseconds Rule);
  bool Stopping() const;
  void Stop();
  void Resume();
  std::size_t Running() const;

 private:
  struct TPoll {
    std::thread Thread;
    bool Done = false;
  };
  void JoinFinished(std::unique_lock<std::mutex>& Lock);

  // Guards FPolls and FStopping. Taken alone; never held while a poll's body runs.
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::list<TPoll> FPolls;
  bool FStopping = false;
};
