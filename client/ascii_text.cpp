/*
 * Case and blank helpers for ASCII keywords; lower_char is shared by lower and starts_with_ci.
 * trim drops every byte up to ' ', while trim_blanks drops only space, tab, CR and LF.
 */
#include "client/ascii_text.h"

namespace ascii {

namespace {

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string lower(std::string Text) {
  for (char& c : Text) c = lower_char(c);
  return Text;
}

// Casting to unsigned char keeps UTF-8 bytes of 0x80 and above, which are negative as signed char,
// from counting as blanks.
std::string trim(std::string_view Text) {
  std::size_t b = 0, e = Text.size();
  while (b < e && static_cast<unsigned char>(Text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(Text[e - 1]) <= ' ') --e;
  return std::string(Text.substr(b, e - b));
}

std::string trim_blanks(std::string_view Text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = Text.size();
  while (b < e && blank(Text[b])) ++b;
  while (e > b && blank(Text[e - 1])) --e;
  return std::string(Text.substr(b, e - b));
}

bool starts_with_ci(std::string_view Text, std::string_view Prefix) {
  // An empty Prefix always matches.
  if (Text.size() < Prefix.size()) return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i)
    if (lower_char(Text[i]) != lower_char(Prefix[i])) return false;
  return true;
}

}  // namespace ascii
