// The suite's date-time value and its conversions.
//
// A TDateTime is a double counting days since 1899-12-30 00:00; the fraction is the time
// of day. Values before that day keep the suite's convention: the integer part is the
// (negative) day and the fraction's magnitude is the time, so -1.25 is 1899-12-29 06:00.
// Whether a value is local or UTC is up to the caller, as in the suite.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

using TDateTime = double;

// The parts of a date-time value; ms is 0..999 after rounding to the millisecond.
struct TDateTimeParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
};

// Builds a value from its parts; false (and Value untouched) when a part is out of range:
// year 1..9999, a real month and day, hour 0..23, minute and second 0..59, ms 0..999.
bool TryEncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                       int MSec, TDateTime& Value);

// Splits a value into its parts, rounded to the millisecond; false when the value is not
// finite or lies outside years 1..9999.
bool DecodeDateTime(TDateTime Value, TDateTimeParts& Parts);

// The value as a day count on a straight line (the negative-day convention undone), so
// that differences of two values are their real distance.
double DateTimeToLinearDays(TDateTime Value);

// The current local and UTC date-time, to the millisecond.
TDateTime Now();
TDateTime NowUTC();

// Seconds since 1970-01-01 (no time zone applied either way).
TDateTime UnixToDateTime(std::time_t Seconds);
std::time_t DateTimeToUnix(TDateTime Value);  // truncated to the whole second

// A system clock time point as a UTC value and back (millisecond precision).
TDateTime TimePointToDateTime(std::chrono::system_clock::time_point Point);
std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime Value);
