// The soak's account of its own faults, and its verdict on a call that failed.
//
// A failed call is excused ("refused") only when it failed the way the drive refuses
// what needs a silent server (EIO) while a fault was in force during that very call; a
// call that a kill of the drive cut is resolved apart; anything else is a failure. The
// times come from one clock: each call reads it once as it begins and once as it ends,
// and the fault record answers for exactly that span.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace soak {

inline std::int64_t SoakNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the service was paused or down and when the programs were being killed: spans of
// time, nested faults counting as one span.
class TFaultTimes {
 public:
  static constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();

  void Begin(std::int64_t At = SoakNowNs()) {
    std::lock_guard lock(FLock);
    if (FActive++ == 0) FSpans.push_back({At, kOpen});
  }
  void End(std::int64_t At = SoakNowNs()) {
    std::lock_guard lock(FLock);
    if (FActive > 0 && --FActive == 0) FSpans.back().second = At;
  }
  bool Active() const {
    std::lock_guard lock(FLock);
    return FActive > 0;
  }
  // Whether a fault was in force at any moment of [From, To].
  bool During(std::int64_t From, std::int64_t To) const {
    std::lock_guard lock(FLock);
    // The spans are in order and do not overlap: the last one that began by To decides.
    auto after = std::upper_bound(FSpans.begin(), FSpans.end(), To,
                                  [](std::int64_t T, const auto& Span) { return T < Span.first; });
    return after != FSpans.begin() && std::prev(after)->second >= From;
  }
  // The part of [From, To] in milliseconds before the first fault that began in it, when
  // no fault was in force at From or in the second before it; nothing otherwise. What
  // users wait on a quiet day.
  std::optional<double> QuietPart(std::int64_t From, std::int64_t To) const {
    if (During(From - 1'000'000'000, From)) return std::nullopt;
    std::lock_guard lock(FLock);
    auto after = std::upper_bound(FSpans.begin(), FSpans.end(), From,
                                  [](std::int64_t T, const auto& Span) { return T < Span.first; });
    const std::int64_t end = after != FSpans.end() ? std::min(To, after->first) : To;
    return static_cast<double>(end - From) / 1e6;
  }
  std::size_t Count() const {
    std::lock_guard lock(FLock);
    return FSpans.size();
  }

 private:
  mutable std::mutex FLock;  // guards all below; a leaf
  int FActive = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> FSpans;  // [begin, end], kOpen while on
};

// Kills of the drive (alone or with the upload program): odd while one runs, so that a
// call can tell whether one may have cut it. A kill of the upload program alone cuts no
// call: the drive answers for what it took.
class TKillTimes {
 public:
  void Begin() { ++FGeneration; }
  void End() { ++FGeneration; }
  std::uint64_t Mark() const { return FGeneration.load(); }
  bool Cut(std::uint64_t Start) const { return Start % 2 == 1 || Start != FGeneration.load(); }

 private:
  std::atomic<std::uint64_t> FGeneration{0};
};

enum class TVerdict {
  Cut,      // a kill of the drive met the call: what it did is read back
  Refused,  // EIO while a fault was in force: checked against the service
  Failed,   // a failure of the programs
};

inline const char* VerdictName(TVerdict V) {
  switch (V) {
    case TVerdict::Cut: return "cut by a kill";
    case TVerdict::Refused: return "refused during a fault";
    case TVerdict::Failed: return "failed";
  }
  return "?";
}

// Error: the call's errno; Killed: a drive kill met the call; InForce: a fault was in
// force during the call (a pause, a kill of the service, a cut answer rule for its kind).
inline TVerdict Judge(int Error, bool Killed, bool InForce) {
  if (Killed) return TVerdict::Cut;
  if (Error == EIO && InForce) return TVerdict::Refused;
  return TVerdict::Failed;
}

}  // namespace soak
