// Server items the drive took away locally that must still go from the server: the own
// item of a file renamed over a document, or what an upload stored after its file was
// deleted. A delete that failed on the way to the server (it was away, the connection
// broke) is tried again after growing pauses until the server answers; a refusal of the
// server's own ends it. Kept in memory: what waits when the drive ends stays on the server
// (logged).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TStrayItemDeletes {
 public:
  struct TOptions {
    // Deletes the item; "" when it went, else the call's status text.
    std::function<std::string(const std::string& Id)> Delete;
    // Log lines (Text, IsError).
    std::function<void(const std::string& Text, bool IsError)> Log;
    std::chrono::milliseconds FirstPause{std::chrono::seconds(1)};
    std::chrono::milliseconds LongestPause{std::chrono::seconds(30)};
  };

  explicit TStrayItemDeletes(TOptions Options);
  ~TStrayItemDeletes();
  TStrayItemDeletes(const TStrayItemDeletes&) = delete;
  TStrayItemDeletes& operator=(const TStrayItemDeletes&) = delete;

  // Deletes Id now; Label names it in the log. True when it went (or was refused: nothing
  // more can be done); false when it waits for its next try.
  bool Delete(const std::string& Id, const std::string& Label);
  // Items waiting for their next try.
  std::size_t Waiting() const;

 private:
  struct TWaiting {
    std::string Id, Label;
    std::chrono::milliseconds Pause;
    std::chrono::steady_clock::time_point Due;
  };
  // One try; true when it is settled (gone or refused).
  bool Try(const std::string& Id, const std::string& Label);
  void Run();

  TOptions FOptions;
  mutable std::mutex FLock;  // guards everything below; taken alone (never while deleting)
  std::condition_variable FWake;
  std::vector<TWaiting> FWaiting;
  bool FStopping = false;
  std::thread FThread;  // started with the first item that waits
};
