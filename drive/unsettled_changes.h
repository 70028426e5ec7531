// Changes the drive sent to the server whose answer was lost, and whose read-back found
// the server silent too: nobody knows yet whether the server did them. Each is read back
// again after growing pauses (and at once when the drive hears that the server answers)
// until the server tells; then the change is settled, done or not done, and the drive's
// tree follows what the server did. Kept in memory: what is unsettled when the drive ends
// is logged and left to the next listing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What a read-back of a change found.
enum class TChangeOutcome { Done, NotDone, Unknown };

class TUnsettledChanges {
 public:
  struct TChange {
    std::string Label;                     // for the log: what the change was
    std::function<TChangeOutcome()> ReadBack;  // asks the server (on the settling thread)
    std::function<void(bool Done)> Settle;  // the tree follows; its end of the change
  };
  struct TOptions {
    std::function<void(const std::string& Text, bool IsError)> Log;
    std::chrono::milliseconds FirstPause{std::chrono::seconds(1)};
    std::chrono::milliseconds LongestPause{std::chrono::seconds(30)};
  };

  explicit TUnsettledChanges(TOptions Options);
  ~TUnsettledChanges();  // Stop()
  TUnsettledChanges(const TUnsettledChanges&) = delete;
  TUnsettledChanges& operator=(const TUnsettledChanges&) = delete;

  // Keeps Change until a read-back tells what the server did.
  void Keep(TChange Change);
  // The server answers again: every change is read back now.
  void Kick();
  // Ends the settling thread; the changes left are dropped unsettled (their Settle is not
  // called, so what they hold ends as after a failed change). Keep works again after it.
  void Stop();
  // Changes not settled yet (also the one being read back or settled).
  std::size_t Waiting() const;

 private:
  struct TWaiting {
    TChange Change;
    std::chrono::milliseconds Pause;
    std::chrono::steady_clock::time_point Due;
  };
  void Run();

  TOptions FOptions;
  mutable std::mutex FLock;  // guards everything below; taken alone (never while asking the server)
  std::condition_variable FWake;
  std::vector<TWaiting> FWaiting;
  std::size_t FReading = 0;  // taken out of FWaiting while read back and settled
  bool FStopping = false;
  std::thread FThread;  // started with the first change kept
};
