// Threads that run server calls, each with its own client object kept from one job to
// the next: a job reuses the thread, the client's settings (which the client's own window
// refreshes when they change) and its open connection to the service instead of making
// all three anew for every file. A job starts on a client that carries nothing of the
// job before it (no handlers, tag or stop: TTarvik::ForgetCaller). A thread is made only
// when every thread is busy; a job says when its work that others wait for is done, so
// the next job waits for its thread rather than making another. A thread without work
// for a minute ends, its client with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class TTarvik;

class TClientWorkers {
 public:
  // Finishing: the job is about to end (call at most once, any time); its thread counts
  // as free for the next job from then on.
  using TJob = std::function<void(TTarvik& Client, const std::function<void()>& Finishing)>;

  TClientWorkers() = default;
  ~TClientWorkers();  // Stop
  TClientWorkers(const TClientWorkers&) = delete;
  TClientWorkers& operator=(const TClientWorkers&) = delete;

  // Runs Job on an idle thread, or on a new one when none is idle. Throws
  // std::system_error when a thread is needed and none can be made.
  void Run(TJob Job);
  // Lets the queued jobs run, ends every thread and waits for them; Run starts anew.
  void Stop();
  // Threads alive now (for tests).
  int Threads() const;

  // How long a thread waits for work before it ends.
  static constexpr auto kIdleEnd = std::chrono::seconds(60);

 private:
  void Loop(int Number);
  void JoinFinishedLocked(std::unique_lock<std::mutex>& Held);

  mutable std::mutex FLock;  // guards everything below; no other lock is taken inside
  std::condition_variable FWake;   // a job came, or Stop
  std::condition_variable FEnded;  // a thread ended
  std::deque<TJob> FJobs;
  std::map<int, std::thread> FThreads;
  std::vector<int> FFinished;  // threads that ended and wait to be joined
  int FIdle = 0;
  int FFinishing = 0;  // threads whose job said it is about to end
  int FNext = 0;
  bool FStopping = false;
};
