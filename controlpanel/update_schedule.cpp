/*
 * Runs the update callback at start, then on timer ticks once 12 hours have passed since the last
 * run, timed by an injected clock that defaults to Now.
 */
#include "controlpanel/update_schedule.h"

#include "client/qxutils.h"

TUpdateSchedule::TUpdateSchedule(std::function<void()> Check, TClock Clock)
    : FCheck(std::move(Check)), FClock(Clock ? std::move(Clock) : TClock([] { return Now(); })) {}

void TUpdateSchedule::CheckNow() {
  FLastCheck = FClock();
  if (FCheck) FCheck();
}

void TUpdateSchedule::Tick() {
  if (SecondsBetween(FClock(), FLastCheck) >= kUpdateCheckSpacing) CheckNow();
}
