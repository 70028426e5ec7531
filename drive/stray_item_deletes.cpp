/*
 * Deletes server items, queuing and retrying the ones that failed on the way to the server. Delete
 * tries once on the caller's thread and queues an item only when IsTransportFailure says the
 * status came from the connection. One background thread, started with the first queued item, runs
 * Run: it takes the earliest due item, tries it without the lock, and queues it again with a
 * doubled pause. FWaiting and FStopping are shared under FLock. The destructor stops and joins
 * that thread.
 */
#include "drive/stray_item_deletes.h"

#include "client/transport_failure.h"

#include <algorithm>

TStrayItemDeletes::TStrayItemDeletes(TOptions Options) : FOptions(std::move(Options)) {}

// Setting FStopping under the lock ends Run's loop and stops Delete from queuing. The notify wakes
// a Run that is waiting. The join waits for any Try already running.
TStrayItemDeletes::~TStrayItemDeletes() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    for (const auto& w : FWaiting)
      if (FOptions.Log) FOptions.Log(w.Label + " (" + w.Id + ") stays on the server: the drive ended before it went", true);
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

bool TStrayItemDeletes::Try(const std::string& Id, const std::string& Label) {
  // With no Delete callback the status is empty, so the item counts as deleted.
  const std::string status = FOptions.Delete ? FOptions.Delete(Id) : std::string();
  if (status.empty()) {
    if (FOptions.Log) FOptions.Log(Label + " (" + Id + ") deleted from the server", false);
    return true;
  }
  const bool again = IsTransportFailure(status);
  if (FOptions.Log)
    FOptions.Log(Label + " (" + Id + ") could not be deleted: " + status +
                     (again ? " (tried again when the server answers)" : ""),
                 true);
  // A status that IsTransportFailure does not match is the server's refusal: it is settled and
  // never tried again.
  return !again;
}

bool TStrayItemDeletes::Delete(const std::string& Id, const std::string& Label) {
  // An empty Id is settled without any call.
  if (Id.empty() || Try(Id, Label)) return true;
  {
    std::lock_guard lock(FLock);
    if (FStopping) return false;
    FWaiting.push_back({Id, Label, FOptions.FirstPause, std::chrono::steady_clock::now() + FOptions.FirstPause});
    // The thread is started under the lock, so two failing callers cannot both start it.
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  }
  // Wakes a Run that is waiting on an empty list or a later due time, so it looks again for the
  // earliest item.
  FWake.notify_all();
  return false;
}

std::size_t TStrayItemDeletes::Waiting() const {
  std::lock_guard lock(FLock);
  return FWaiting.size();
}

void TStrayItemDeletes::Run() {
  std::unique_lock lock(FLock);
  while (!FStopping) {
    if (FWaiting.empty()) {
      FWake.wait(lock, [&] { return FStopping || !FWaiting.empty(); });
      continue;
    }
    auto next = std::min_element(FWaiting.begin(), FWaiting.end(),
                                 [](const TWaiting& A, const TWaiting& B) { return A.Due < B.Due; });
    if (std::chrono::steady_clock::now() < next->Due) {
      FWake.wait_until(lock, next->Due);
      continue;
    }
    TWaiting item = *next;
    FWaiting.erase(next);
    // The item leaves the list before the lock is released, so it is never picked twice. While Try
    // talks to the server, Delete and Waiting are not blocked.
    lock.unlock();
    const bool settled = Try(item.Id, item.Label);
    lock.lock();
    if (settled) continue;
    // With the defaults the pauses run 1, 2, 4, 8, 16, then 30 s for each later try.
    item.Pause = std::min(item.Pause * 2, FOptions.LongestPause);
    item.Due = std::chrono::steady_clock::now() + item.Pause;
    FWaiting.push_back(std::move(item));
  }
}
