// Whether the service answers the drive program, as its requests find it.
//
// One request that gets no answer (no connection, a stall, a connection dropped before the
// answer) makes the server silent: from then on every request of the program waits for it
// the short stall limit at most (ServerSilent in the session values), and the drive serves
// what it holds without asking (re-checks of cached documents, listings it has). Any
// request that is answered, or the probe that asks every ProbeInterval while the server is
// silent, makes it answering again. Each change is logged once; the silence is shown once.
//
//   ServerReachability().Attach(this, [this](bool Silent) { ... log, notify ... });  // Mount
//   if (ServerReachability().Silent()) ...;                                            // handlers
//   ServerReachability().Detach(this);                                                 // Unmount
//
// Process-wide: the drives of a program share one server. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TTarvik;

class TServerReachability {
 public:
  // Called on a change of state, on the thread whose request found it (or the probe's),
  // without any lock of this object.
  using TListener = std::function<void(bool Silent)>;

  TServerReachability() = default;
  ~TServerReachability();
  TServerReachability(const TServerReachability&) = delete;
  TServerReachability& operator=(const TServerReachability&) = delete;

  // A drive in use: the first one starts watching the program's requests. Only the first
  // attached listener hears the changes, so that a change is told once.
  void Attach(const void* Owner, TListener Listener);
  // The last one to go stops the probe and forgets the silence.
  void Detach(const void* Owner);

  // Without a lock: may be asked under any lock.
  bool Silent() const { return FSilentNow; }
  // Whether a change that the server may carry out (a rename, move, delete or new folder)
  // may be sent now: false at once while the server is known silent (the probe finds it
  // back); otherwise true when it answered within Recent, or when it answers a question
  // asked now within the short stall limit (on the caller's thread, without a lock): only
  // the first change after the server stopped answering waits that long. A change sent
  // into a silence could be done by the server and still fail here. True while no drive
  // is attached (nothing is watched).
  bool ReadyForChange(std::chrono::milliseconds Recent = std::chrono::seconds(5));
  // What a request learned (the client's contact hook).
  void Answered();
  void NoAnswer();

  // How long the probe waits between its questions (tests shorten it).
  void SetProbeInterval(std::chrono::milliseconds Interval);

 private:
  void StartProbe(std::unique_lock<std::mutex>& Lock);
  void StopProbe(std::unique_lock<std::mutex>& Lock);
  void RunProbe();
  void Change(bool Silent);

  mutable std::mutex FLock;  // guards everything below; taken alone (never while asking the server)
  std::condition_variable FWake;
  std::vector<std::pair<const void*, TListener>> FListeners;
  bool FSilent = false;
  std::atomic<bool> FSilentNow{false};  // FSilent, read without the lock
  // When a request was last answered (steady clock, in its ticks); 0 none.
  std::atomic<std::chrono::steady_clock::rep> FLastAnswer{0};
  bool FStopping = false;
  std::chrono::milliseconds FProbeInterval{10000};
  std::uint64_t FProbeIntervalChanges = 0;
  std::thread FProbe;
  TTarvik* FProbeClient = nullptr;  // the probe's running question, for Stop
};

TServerReachability& ServerReachability();
