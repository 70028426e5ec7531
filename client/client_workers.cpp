#include "client/client_workers.h"

#include "client/tarvik_api.h"

TClientWorkers::~TClientWorkers() { Stop(); }

void TClientWorkers::JoinFinishedLocked(std::unique_lock<std::mutex>& Held) {
  std::vector<std::thread> ended;
  for (int number : FFinished) {
    auto it = FThreads.find(number);
    if (it == FThreads.end()) continue;
    ended.push_back(std::move(it->second));
    FThreads.erase(it);
  }
  FFinished.clear();
  Held.unlock();
  for (auto& t : ended) t.join();
  Held.lock();
}

void TClientWorkers::Run(TJob Job) {
  std::unique_lock lock(FLock);
  JoinFinishedLocked(lock);
  FJobs.push_back(std::move(Job));
  // Idle threads that have not taken a queued job yet are spoken for, and so are those
  // about to end their job (they take the next one on their way back).
  if (FIdle + FFinishing >= static_cast<int>(FJobs.size())) {
    FWake.notify_one();
    return;
  }
  const int number = FNext++;
  try {
    FThreads.emplace(number, std::thread([this, number] { Loop(number); }));
  } catch (...) {
    FJobs.pop_back();
    throw;
  }
}

void TClientWorkers::Loop(int Number) {
  {
    TTarvik client;
    // The job runs on this thread; no thread of the client's own per call.
    client.SetSynchronous(true);
    std::unique_lock lock(FLock);
    for (;;) {
      if (FJobs.empty()) {
        if (FStopping) break;
        ++FIdle;
        const bool woken = FWake.wait_for(lock, kIdleEnd, [&] { return !FJobs.empty() || FStopping; });
        --FIdle;
        if (!woken) break;
        continue;
      }
      TJob job = std::move(FJobs.front());
      FJobs.pop_front();
      lock.unlock();
      bool finishing = false;
      const std::function<void()> mark = [&] {
        std::lock_guard held(FLock);
        if (!finishing) ++FFinishing;
        finishing = true;
      };
      try {
        job(client, mark);
      } catch (...) {
        // A job reports its own outcome; the thread goes on with the next.
      }
      job = nullptr;
      client.ForgetCaller();
      lock.lock();
      if (finishing) --FFinishing;
    }
  }
  // The client is gone before the thread counts as ended.
  std::lock_guard lock(FLock);
  FFinished.push_back(Number);
  FEnded.notify_all();
}

void TClientWorkers::Stop() {
  std::unique_lock lock(FLock);
  FStopping = true;
  FWake.notify_all();
  FEnded.wait(lock, [&] { return FFinished.size() == FThreads.size(); });
  JoinFinishedLocked(lock);
  FStopping = false;
}

int TClientWorkers::Threads() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FThreads.size() - FFinished.size());
}
