#include "drive/server_reachability.h"

#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"

#include <algorithm>

TServerReachability& ServerReachability() {
  static TServerReachability instance;
  return instance;
}

TServerReachability::~TServerReachability() {
  std::unique_lock lock(FLock);
  StopProbe(lock);
}

void TServerReachability::Attach(const void* Owner, TListener Listener) {
  std::unique_lock lock(FLock);
  const bool first = FListeners.empty();
  FListeners.emplace_back(Owner, std::move(Listener));
  if (!first) return;
  SetServerContactHook([this](bool Answered, const std::string&) {
    if (Answered) this->Answered();
    else NoAnswer();
  });
  StartProbe(lock);
}

void TServerReachability::Detach(const void* Owner) {
  std::unique_lock lock(FLock);
  std::erase_if(FListeners, [&](const auto& entry) { return entry.first == Owner; });
  if (!FListeners.empty()) return;
  SetServerContactHook(nullptr);
  StopProbe(lock);
  // A later mount starts from a server that answers.
  FSilent = false;
  FSilentNow = false;
  LockSession()->ServerSilent = false;
}

void TServerReachability::SetProbeInterval(std::chrono::milliseconds Interval) {
  std::lock_guard lock(FLock);
  FProbeInterval = Interval;
  ++FProbeIntervalChanges;  // a running pause ends and is taken again with it
  FWake.notify_all();
}

bool TServerReachability::ReadyForChange(std::chrono::milliseconds Recent) {
  {
    std::lock_guard lock(FLock);
    if (FListeners.empty()) return true;
  }
  // Known silent: refused at once. The probe in the background finds the server back;
  // asking here as well would keep every change of a user the short limit.
  if (FSilentNow) return false;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto last = FLastAnswer.load();
  if (last != 0 &&
      now - last <= std::chrono::duration_cast<std::chrono::steady_clock::duration>(Recent).count())
    return true;
  // Any answer will do (see RunProbe); the contact hook hears it and ends a silence, so
  // that the change itself then waits the full stall limit.
  TTarvik client;
  client.SetSynchronous(true);
  client.UseShortStallLimit();
  return client.ServerAnswers() && !FSilentNow;
}

void TServerReachability::Answered() {
  FLastAnswer = std::chrono::steady_clock::now().time_since_epoch().count();
  if (!FSilentNow) return;  // every answered request comes here
  TListener listener;
  {
    std::lock_guard lock(FLock);
    if (!FSilent || FListeners.empty()) return;
    FSilent = false;
    FSilentNow = false;
    LockSession()->ServerSilent = false;
    listener = FListeners.front().second;
    FWake.notify_all();
  }
  if (listener) listener(false);
}

void TServerReachability::NoAnswer() {
  TListener listener;
  {
    std::lock_guard lock(FLock);
    if (FSilent || FListeners.empty()) return;
    FSilent = true;
    FSilentNow = true;
    LockSession()->ServerSilent = true;
    listener = FListeners.front().second;
    FWake.notify_all();
  }
  if (listener) listener(true);
}

void TServerReachability::StartProbe(std::unique_lock<std::mutex>&) {
  if (FProbe.joinable()) return;
  FStopping = false;
  FProbe = std::thread([this] { RunProbe(); });
}

void TServerReachability::StopProbe(std::unique_lock<std::mutex>& Lock) {
  if (!FProbe.joinable()) return;
  FStopping = true;
  if (FProbeClient) FProbeClient->Stop();
  FWake.notify_all();
  std::thread probe = std::move(FProbe);
  Lock.unlock();
  probe.join();
  Lock.lock();
  FStopping = false;
}

void TServerReachability::RunProbe() {
  std::unique_lock lock(FLock);
  while (!FStopping) {
    if (!FSilent) {
      FWake.wait(lock, [&] { return FStopping || FSilent; });
      continue;
    }
    // A pause first: the request that found the silence has just been let go.
    const auto due = std::chrono::steady_clock::now() + FProbeInterval;
    const auto changes = FProbeIntervalChanges;
    FWake.wait_until(lock, due, [&] { return FStopping || !FSilent || FProbeIntervalChanges != changes; });
    if (FStopping || !FSilent || std::chrono::steady_clock::now() < due) continue;
    lock.unlock();
    {
      TTarvik client;
      client.SetSynchronous(true);
      client.UseShortStallLimit();
      lock.lock();
      const bool ask = !FStopping;
      if (ask) FProbeClient = &client;
      lock.unlock();
      // Any answer will do, and the contact hook hears it. No API function: a token-free
      // one would drop the session's token, and one with a token may ask for a sign-in.
      if (ask) client.ServerAnswers();
      lock.lock();
      FProbeClient = nullptr;
      lock.unlock();
    }
    lock.lock();
  }
}
