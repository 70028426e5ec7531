// The organisation's link-sharing rules as the share-link and e-mail forms apply them: the
// maximum expiry split into its day, hour and minute texts, and those texts in minutes.
#pragma once

#include "client/tarvik_api_records.h"

#include <cstdint>
#include <string>

// A decimal text as a number: trimmed, an optional sign, digits only; 0 for anything
// else. Values beyond +-kShareNumberBound are held at the bound, so that a long row of
// digits counts as a very large number instead of wrapping or turning into 0.
inline constexpr std::int64_t kShareNumberBound = 1'000'000'000'000;  // 10^12
std::int64_t ShareFieldNumber(const std::string& Text);

// Days x 1440 + hours x 60 + minutes, each text read by ShareFieldNumber. 64-bit and
// bounded: the parts are held to +-10^12, so the sum cannot wrap.
std::int64_t ExpiryMinutes(const std::string& Days, const std::string& Hours, const std::string& Minutes);

// The maximum expiry of the sharing rules, "days:hours:minutes": the text before the first
// ":" is the days, the text after the last ":" the minutes, the text between them the
// hours. Without any ":" the whole text is the minutes; with one ":" the hours are empty.
struct TMaxExpiry {
  bool Present = false;  // the rules name a maximum
  std::string Days, Hours, Minutes;
  std::int64_t TotalMinutes = 0;
};
TMaxExpiry SplitMaxExpiry(const std::string& ExpireTime);

// Whether a share link needs a password under the rules (short links may need one of their
// own).
bool SharePasswordRequired(const TUserInfo& Info, bool ShortLinks);
