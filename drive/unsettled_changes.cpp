/*
 * Keeps changes whose result is unknown and reads each one back on a single background thread
 * until the server says done or not done. Keep queues a change with FirstPause and starts the
 * thread if none runs. Run takes the earliest due item and calls ReadBack without the lock. It
 * then settles the item, or queues it again with the pause doubled up to LongestPause. Kick makes
 * every item due now; Stop drops what waits and joins the thread.
 */
#include "drive/unsettled_changes.h"

#include <algorithm>

TUnsettledChanges::TUnsettledChanges(TOptions Options) : FOptions(std::move(Options)) {}

TUnsettledChanges::~TUnsettledChanges() { Stop(); }

void TUnsettledChanges::Keep(TChange Change) {
  {
    std::lock_guard lock(FLock);
    if (FStopping) return;
    if (FOptions.Log)
      FOptions.Log(Change.Label + ": the server's answer was lost; read back when it answers", true);
    FWaiting.push_back({std::move(Change), FOptions.FirstPause, std::chrono::steady_clock::now() + FOptions.FirstPause});
    // Checked under the lock, so only one thread starts. After Stop has joined the thread, the
    // next Keep starts a new one.
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  }
  FWake.notify_all();
}

void TUnsettledChanges::Kick() {
  {
    std::lock_guard lock(FLock);
    const auto now = std::chrono::steady_clock::now();
    for (auto& w : FWaiting) w.Due = std::min(w.Due, now);
  }
  FWake.notify_all();
}

void TUnsettledChanges::Stop() {
  std::vector<TWaiting> dropped;
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    dropped.swap(FWaiting);
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
  for (const auto& w : dropped)
    if (FOptions.Log) FOptions.Log(w.Change.Label + ": not settled when the drive stopped", true);
  // Their holds end here, outside the lock.
  dropped.clear();
  // A later mount keeps changes again.
  std::lock_guard lock(FLock);
  FStopping = false;
}

std::size_t TUnsettledChanges::Waiting() const {
  std::lock_guard lock(FLock);
  return FWaiting.size() + FReading;
}

void TUnsettledChanges::Run() {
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
    // The item leaves FWaiting, and FReading is raised before unlocking, so Waiting still counts
    // it while ReadBack and Settle run.
    TWaiting item = std::move(*next);
    FWaiting.erase(next);
    ++FReading;
    lock.unlock();
    // A change without ReadBack counts as NotDone and is settled at once.
    const TChangeOutcome outcome = item.Change.ReadBack ? item.Change.ReadBack() : TChangeOutcome::NotDone;
    if (outcome != TChangeOutcome::Unknown) {
      if (FOptions.Log)
        FOptions.Log(item.Change.Label + (outcome == TChangeOutcome::Done ? ": the server did it" : ": the server did not do it"),
                     false);
      if (item.Change.Settle) item.Change.Settle(outcome == TChangeOutcome::Done);
      item = {};
      lock.lock();
      --FReading;
      continue;
    }
    lock.lock();
    --FReading;
    if (FStopping) {
      lock.unlock();
      item = {};  // its hold ends outside the lock
      lock.lock();
      break;
    }
    // With the default options the pauses run 1, 2, 4, 8 and 16 seconds, then stay at 30 seconds.
    item.Pause = std::min(item.Pause * 2, FOptions.LongestPause);
    item.Due = std::chrono::steady_clock::now() + item.Pause;
    FWaiting.push_back(std::move(item));
  }
}
