// The server locks that editors' lock files ask for, taken on a thread of their own in
// the order asked: an editor that creates or deletes its lock file never waits for the
// server. While the server is silent the queue waits; a request that got no answer stays
// first and goes again once the server answers, so a lock asked for during an outage is
// taken after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TServerLockQueue {
 public:
  // One request: true when it is done with (taken, refused or moot), false when the server
  // gave no answer and it must go again.
  using TTask = std::function<bool()>;
  // Whether the server is silent now (the program's reachability).
  using TSilence = std::function<bool()>;

  explicit TServerLockQueue(TSilence Silent, std::chrono::milliseconds Recheck = std::chrono::milliseconds(200));
  ~TServerLockQueue();
  TServerLockQueue(const TServerLockQueue&) = delete;
  TServerLockQueue& operator=(const TServerLockQueue&) = delete;

  // Queues Task behind those asked before; the thread starts on the first one.
  void Add(TTask Task);
  // Drops what waits, lets a running request end and ends the thread (unmount). Later
  // requests start it again.
  void Stop();
  // Until nothing waits or runs; false when Timeout passed first (tests).
  bool WaitIdle(std::chrono::milliseconds Timeout);

 private:
  void Run();

  TSilence FSilent;
  std::chrono::milliseconds FRecheck;
  std::mutex FLock;  // guards everything below; never held while a request runs
  std::condition_variable FWake;
  std::deque<TTask> FTasks;
  bool FRunning = false;  // a request is with the server
  bool FStopping = false;
  std::thread FThread;
};
