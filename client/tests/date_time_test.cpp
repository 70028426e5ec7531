/*
 * Tests the TDateTime day number, which counts days from 1899-12-30 and holds the time of day as
 * the fraction. It covers validation on encoding, decoding round trips with millisecond rounding,
 * conversions to and from Unix seconds and system_clock time points, and the difference between
 * local and UTC now.
 */
#include "client/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <tuple>

namespace {

TDateTime Encode(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  // v starts at the sentinel -12345, and any rejected date is reported with its parts.
  TDateTime v = -12345;
  EXPECT_TRUE(TryEncodeDateTime(y, m, d, h, n, s, ms, v)) << y << "-" << m << "-" << d;
  return v;
}

TEST(DateTime, KnownDayNumbers) {
  EXPECT_EQ(Encode(1899, 12, 30), 0.0);
  // 1899-12-31 is day 1, so 1900-01-01 is day 2. 1970-01-01 falls 25569 days after day 0.
  EXPECT_EQ(Encode(1900, 1, 1), 2.0);
  EXPECT_EQ(Encode(1970, 1, 1), 25569.0);
  EXPECT_EQ(Encode(2000, 1, 1, 12), 36526.5);
  // Before the zero day the fraction is the time, not an offset below the day.
  EXPECT_EQ(Encode(1899, 12, 29, 6), -1.25);
}

TEST(DateTime, EncodeRejectsImpossibleParts) {
  struct Case { int y, m, d, h, n, s, ms; };
  // The cases are years outside 1..9999, months 0 and 13, days 0 and 32, 29 February in 2021 and
  // in 1900 (a century not divisible by 400), 31 April, and hour 24, minute 60, second 60, ms 1000
  // and a negative hour.
  const Case cases[] = {
      {0, 1, 1, 0, 0, 0, 0},      {10000, 1, 1, 0, 0, 0, 0}, {2021, 0, 1, 0, 0, 0, 0},
      {2021, 13, 1, 0, 0, 0, 0},  {2021, 1, 0, 0, 0, 0, 0},  {2021, 1, 32, 0, 0, 0, 0},
      {2021, 2, 29, 0, 0, 0, 0},  {1900, 2, 29, 0, 0, 0, 0}, {2021, 4, 31, 0, 0, 0, 0},
      {2021, 1, 1, 24, 0, 0, 0},  {2021, 1, 1, 0, 60, 0, 0}, {2021, 1, 1, 0, 0, 60, 0},
      {2021, 1, 1, 0, 0, 0, 1000}, {2021, 1, 1, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TDateTime v = 42;
    EXPECT_FALSE(TryEncodeDateTime(c.y, c.m, c.d, c.h, c.n, c.s, c.ms, v))
        << c.y << "-" << c.m << "-" << c.d << " " << c.h << ":" << c.n << ":" << c.s;
    // A rejected encoding leaves the output untouched.
    EXPECT_EQ(v, 42);
  }
  TDateTime v = 0;
  // 2000 is a leap year because it is divisible by 400.
  EXPECT_TRUE(TryEncodeDateTime(2000, 2, 29, 23, 59, 59, 999, v));
}

TEST(DateTime, DecodeRoundTripsAndCarriesRoundedMilliseconds) {
  const TDateTimeParts cases[] = {
      {1, 1, 1, 0, 0, 0, 0},        {1899, 12, 29, 6, 30, 15, 250}, {1899, 12, 30, 0, 0, 0, 1},
      {2021, 3, 4, 5, 6, 7, 0},     {2024, 2, 29, 23, 59, 59, 999}, {9999, 12, 31, 23, 59, 59, 999},
  };
  for (const auto& c : cases) {
    TDateTimeParts p;
    ASSERT_TRUE(DecodeDateTime(Encode(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms), p));
    EXPECT_EQ(std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.ms),
              std::tie(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms))
        << c.year << "-" << c.month << "-" << c.day;
  }
  // A value a hair before midnight rounds into the next day, not to 24:00:00.
  TDateTimeParts p;
  // 1e-10 day is about 8.6 µs. It rounds to whole milliseconds and carries into day 5 at
  // 00:00:00.000.
  ASSERT_TRUE(DecodeDateTime(Encode(2021, 3, 4) + 1 - 1e-10, p));
  EXPECT_EQ(std::tie(p.day, p.hour, p.ms), std::make_tuple(5, 0, 0));

  // The day after 9999-12-31 is out of range, and so are NaN and 1e300.
  EXPECT_FALSE(DecodeDateTime(Encode(9999, 12, 31) + 1, p));
  EXPECT_FALSE(DecodeDateTime(std::nan(""), p));
  EXPECT_FALSE(DecodeDateTime(1e300, p));
}

TEST(DateTime, UnixAndTimePointConversions) {
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  // 86400 + 43200 s is 1.5 days, so the result is 25569 + 1.5 = 25570.5.
  EXPECT_EQ(UnixToDateTime(86400 + 43200), 25570.5);
  EXPECT_EQ(DateTimeToUnix(Encode(2021, 3, 4, 5, 6, 7)), 1614834367);
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(-1)), -1);  // 1969-12-31 23:59:59
  // Before 1899-12-30 the conversion keeps the day/time convention.
  EXPECT_EQ(UnixToDateTime(DateTimeToUnix(-1.25)), -1.25);

  using namespace std::chrono;
  // The 123 ms of the time point must survive the conversion both ways.
  const auto point = system_clock::time_point{milliseconds(1614834367123)};
  const TDateTime v = TimePointToDateTime(point);
  TDateTimeParts p;
  ASSERT_TRUE(DecodeDateTime(v, p));
  EXPECT_EQ(std::tie(p.year, p.hour, p.second, p.ms), std::make_tuple(2021, 5, 7, 123));
  EXPECT_EQ(DateTimeToTimePoint(v), point);
}

TEST(DateTime, NowIsLocalAndNowUtcIsNot) {
  // In a POSIX TZ value a minus sign means east of UTC. tzset makes the new zone take effect.
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no daylight saving
  tzset();
  // Now minus NowUTC is a difference in days, and multiplying by 24 turns it into hours.
  const double hours = (Now() - NowUTC()) * 24;
  EXPECT_NEAR(hours, 3.0, 0.01);
}

}  // namespace
