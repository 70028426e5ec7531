// When the control panel checks for updates: once at start, then on the 4-hour timer
// whenever at least 12 hours have passed since the last check.
#pragma once

#include "client/date_time.h"

#include <functional>

inline constexpr int kUpdateTimerInterval = 14400000;       // ms, 4 hours
inline constexpr long long kUpdateCheckSpacing = 43200;     // s, 12 hours

class TUpdateSchedule {
 public:
  using TClock = std::function<TDateTime()>;
  // Check runs the update check; Clock gives the local date-time (Now by default).
  explicit TUpdateSchedule(std::function<void()> Check, TClock Clock = {});

  // The start-up check: last check := now, then the check.
  void CheckNow();
  // A timer tick: the check when at least 12 hours (whole seconds) have passed.
  void Tick();

  TDateTime LastCheck() const { return FLastCheck; }

 private:
  std::function<void()> FCheck;
  TClock FClock;
  TDateTime FLastCheck = 0;
};
