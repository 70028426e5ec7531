/*
 * Reads the sharing-rule texts as numbers. Each field is trimmed, signed and held at ±10^12, and
 * the day, hour and minute fields are summed into minutes. SplitMaxExpiry cuts the rule text at
 * its first and last ":" and then totals the pieces.
 */
#include "dialog/share_policy.h"

#include <cctype>

namespace {

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  // Text made only of whitespace gives an empty string, which ShareFieldNumber reads as 0.
  return s.substr(b, e - b + 1);
}

}  // namespace

std::int64_t ShareFieldNumber(const std::string& Text) {
  const std::string t = Trimmed(Text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // A sign alone, or an empty text, counts as 0.
  if (i == t.size()) return 0;
  std::int64_t value = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return 0;
    // Once at the bound the value stays there; the remaining characters must still be digits.
    if (value < kShareNumberBound) value = value * 10 + (t[i] - '0');
    // Example: for "1234567890123", the first twelve digits give 123,456,789,012, which is still
    // below the bound. The next digit makes 1,234,567,890,123, which is held at 10^12. Since value
    // is below 10^12 before each multiplication, the product stays far inside int64.
    if (value > kShareNumberBound) value = kShareNumberBound;
  }
  return negative ? -value : value;
}

std::int64_t ExpiryMinutes(const std::string& Days, const std::string& Hours, const std::string& Minutes) {
  return ShareFieldNumber(Days) * 1440 + ShareFieldNumber(Hours) * 60 + ShareFieldNumber(Minutes);
}

TMaxExpiry SplitMaxExpiry(const std::string& ExpireTime) {
  TMaxExpiry m;
  m.Present = !ExpireTime.empty();
  if (!m.Present) return m;
  const auto first = ExpireTime.find(':');
  const auto last = ExpireTime.rfind(':');
  if (first == std::string::npos) {
    m.Minutes = ExpireTime;
  } else {
    m.Days = ExpireTime.substr(0, first);
    m.Minutes = ExpireTime.substr(last + 1);
    // Example: "5:30" has first equal to last, so the days are "5", the minutes "30" and the hours
    // empty. "1:2:3" totals 1440 + 120 + 3 = 1563.
    if (last > first) m.Hours = ExpireTime.substr(first + 1, last - first - 1);
  }
  m.TotalMinutes = ExpiryMinutes(m.Days, m.Hours, m.Minutes);
  return m;
}

bool SharePasswordRequired(const TUserInfo& Info, bool ShortLinks) {
  return Info.LinkSharingRequiresPassword || (Info.LinkSharingShortRequiresPassword && ShortLinks);
}
