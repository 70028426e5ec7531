/*
 * Converts between the suite's day-count doubles and calendar parts, Unix seconds and system clock
 * time points by way of one signed millisecond count since 1899-12-30 on a straight line.
 * to_linear_ms undoes the negative-day convention on the way in and from_linear_ms puts it back on
 * the way out, so every conversion in between works on plain integers. The calendar formulas count
 * days from 1970-01-01 and are moved onto the suite's origin by kUnixEpochDay.
 */
#include "client/date_time.h"

#include <cmath>

namespace {

constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::int64_t kUnixEpochDay = 25569;  // 1970-01-01 counted from 1899-12-30
// Beyond 9999-12-31 (day 2958465) and before 0001-01-01 (day -693593), with a margin.
constexpr double kDayLimit = 3000000.0;

// Division rounding toward negative infinity, which the built-in / does not do: -7 / 2 gives -3,
// floor_div(-7, 2) gives -4. Negative millisecond and day counts need it so that a time before
// midnight lands on the earlier day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian calendar <-> days since 1970-01-01 (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day is the last day of its year; January and February
  // belong to the year before. Traced for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // The inverse: day 0 moves to 0000-03-01, 400-year eras of 146097 days are split off, and year,
  // March-based day and month follow within one era; the last line moves January and February back
  // into the following year.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Milliseconds since 1899-12-30 on a straight line <-> the suite's value.
bool to_linear_ms(TDateTime v, std::int64_t& ms) {
  // NaN, infinities and anything beyond kDayLimit days are refused so the products below cannot
  // overflow. For -1.25 the day is -1 and the fraction's magnitude 0.25 adds 21600000, giving
  // -64800000; -0.25 truncates to day 0 and reads the same as 0.25.
  if (!std::isfinite(v) || std::fabs(v) > kDayLimit) return false;
  const double day = std::trunc(v);
  ms = static_cast<std::int64_t>(day) * kMsPerDay +
       static_cast<std::int64_t>(std::llround(std::fabs(v - day) * kMsPerDay));
  return true;
}

TDateTime from_linear_ms(std::int64_t ms) {
  // Back from -64800000: floor_div gives day -1 and a time of 0.25, and the negative branch
  // subtracts it, giving -1.25 again.
  const std::int64_t day = floor_div(ms, kMsPerDay);
  const double time = static_cast<double>(ms - day * kMsPerDay) / kMsPerDay;
  return day >= 0 ? static_cast<double>(day) + time : static_cast<double>(day) - time;
}

}  // namespace

bool TryEncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                       int MSec, TDateTime& Value) {
  // Month is range-checked before days_in_month runs, and the short-circuit keeps days[m - 1]
  // within the table.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
      Day > days_in_month(Year, Month) || Hour < 0 || Hour > 23 || Minute < 0 ||
      Minute > 59 || Second < 0 || Second > 59 || MSec < 0 || MSec > 999)
    return false;
  const std::int64_t day =
      days_from_civil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) +
      kUnixEpochDay;
  // Example 1970-01-01 12:00:00.000: day 0 + 25569 and 43200000 ms give 25569.5.
  Value = from_linear_ms(day * kMsPerDay + ((Hour * 60LL + Minute) * 60 + Second) * 1000 + MSec);
  return true;
}

bool DecodeDateTime(TDateTime Value, TDateTimeParts& Parts) {
  std::int64_t ms = 0;
  if (!to_linear_ms(Value, ms)) return false;
  const std::int64_t day = floor_div(ms, kMsPerDay);
  std::int64_t rest = ms - day * kMsPerDay;
  TDateTimeParts p;
  civil_from_days(day - kUnixEpochDay, p.year, p.month, p.day);
  // kDayLimit lets values somewhat past both ends of years 1..9999 through, so the year is checked
  // after decoding.
  if (p.year < 1 || p.year > 9999) return false;
  // rest lies in 0..86399999 here, so hour comes out 0..23.
  p.ms = static_cast<int>(rest % 1000);
  rest /= 1000;
  p.second = static_cast<int>(rest % 60);
  rest /= 60;
  p.minute = static_cast<int>(rest % 60);
  p.hour = static_cast<int>(rest / 60);
  Parts = p;
  return true;
}

double DateTimeToLinearDays(TDateTime Value) {
  // -1.25 becomes -0.75, so its distance to 0.0 comes out as 0.75 day.
  const double day = std::trunc(Value);
  return day + std::fabs(Value - day);
}

TDateTime NowUTC() { return TimePointToDateTime(std::chrono::system_clock::now()); }

TDateTime Now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(floor_div(ms, 1000));
  std::tm local{};
  // When localtime_r fails the value is UTC with no offset applied.
  if (!localtime_r(&secs, &local)) return from_linear_ms(ms + kUnixEpochDay * kMsPerDay);
  // tm_gmtoff is the zone offset in force at that moment, daylight saving included.
  return from_linear_ms(ms + local.tm_gmtoff * 1000LL + kUnixEpochDay * kMsPerDay);
}

TDateTime UnixToDateTime(std::time_t Seconds) {
  return from_linear_ms((static_cast<std::int64_t>(Seconds) + kUnixEpochDay * 86400) * 1000);
}

std::time_t DateTimeToUnix(TDateTime Value) {
  std::int64_t ms = 0;
  if (!to_linear_ms(Value, ms)) return 0;
  // floor_div rounds down, so half a second before 1970 gives -1; a value to_linear_ms refuses
  // gives 0.
  return static_cast<std::time_t>(floor_div(ms, 1000) - kUnixEpochDay * 86400);
}

TDateTime TimePointToDateTime(std::chrono::system_clock::time_point Point) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(Point.time_since_epoch()).count();
  return from_linear_ms(ms + kUnixEpochDay * kMsPerDay);
}

std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime Value) {
  using namespace std::chrono;
  std::int64_t ms = 0;
  // A refused value gives the clock's epoch.
  if (!to_linear_ms(Value, ms)) return system_clock::time_point{};
  return system_clock::time_point{milliseconds(ms - kUnixEpochDay * kMsPerDay)};
}
