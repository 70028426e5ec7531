// Server calls that follow from a message the drive's main thread takes (an upload
// report: the delete of what an upload stored after its file was deleted, the lock an
// editor's lock file asks for) run here, one after the other, on a thread of their own:
// the main thread, the only reader of those messages, never waits for the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TServerCallWorker {
 public:
  TServerCallWorker();
  // Runs what was posted, then ends the thread.
  ~TServerCallWorker();
  TServerCallWorker(const TServerCallWorker&) = delete;
  TServerCallWorker& operator=(const TServerCallWorker&) = delete;

  // Runs Call after those posted before it (any thread).
  void Post(std::function<void()> Call);
  // Waits until nothing is posted or running; false on time-out (tests).
  bool WaitIdle(std::chrono::milliseconds Timeout);

 private:
  void Run();

  std::mutex FLock;  // guards everything below; taken alone (never while a call runs)
  std::condition_variable FWake;
  std::deque<std::function<void()>> FCalls;
  bool FRunning = false;
  bool FStopping = false;
  std::thread FThread;
};
