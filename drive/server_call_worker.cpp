/*
 * Runs posted calls one at a time, in post order, on the thread the constructor starts. Post
 * queues a call and wakes the thread, Run drops the lock around each call, and WaitIdle waits on
 * the same condition variable.
 */
#include "drive/server_call_worker.h"

TServerCallWorker::TServerCallWorker() { FThread = std::thread([this] { Run(); }); }

TServerCallWorker::~TServerCallWorker() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TServerCallWorker::Post(std::function<void()> Call) {
  {
    std::lock_guard lock(FLock);
    FCalls.push_back(std::move(Call));
  }
  FWake.notify_all();
}

bool TServerCallWorker::WaitIdle(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FLock);
  return FWake.wait_for(lock, Timeout, [&] { return FCalls.empty() && !FRunning; });
}

void TServerCallWorker::Run() {
  std::unique_lock lock(FLock);
  for (;;) {
    FWake.wait(lock, [&] { return FStopping || !FCalls.empty(); });
    if (FCalls.empty()) return;  // stopping, and nothing left
    auto call = std::move(FCalls.front());
    FCalls.pop_front();
    FRunning = true;
    lock.unlock();
    // An exception from a call is dropped, so the thread keeps serving the queue.
    try {
      call();
    } catch (...) {
    }
    lock.lock();
    FRunning = false;
    FWake.notify_all();
  }
}
