/*
 * Matches a file name against a ";"-separated list of wildcard patterns, ignoring case.
 * path_match_spec cuts the spec into pieces, trims spaces and skips empty pieces. It hands each
 * piece to match_one, which is one template shared by both paths. If the name and the pattern are
 * both ASCII, it compares bytes through tolower. Otherwise it case-folds both through Qt into
 * UTF-32 code points, so the char32_t overload of same compares whole characters.
 */
#include "path_match.h"

#include <QList>
#include <QString>

#include <cctype>
#include <string>
#include <vector>

namespace platform {
namespace {

// Any byte of 0x80 or above makes the text non-ASCII; empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool same(char a, char b) {
  // Casts to unsigned char first, because std::tolower on a negative char value is undefined.
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Characters other than ASCII, case folded: "?" stands for one character, not one byte.
bool same(char32_t a, char32_t b) { return a == b; }

// Iterative glob with one back-tracking point per "*": linear in practice, never recursive.
template <class Text>
bool match_one(const Text& name, const Text& pattern) {
  using Char = typename Text::value_type;
  const Char star_char = '*', any_char = '?';
  // Only the whole pattern "*.*" takes this path, and it matches every name, even one with no dot
  // or an empty one; "a*.*" goes through the normal loop.
  if (pattern.size() == 3 && pattern[0] == star_char && pattern[1] == Char('.') && pattern[2] == star_char)
    return true;
  // star holds the pattern index of the last "*" seen (npos if none yet), and mark holds the name
  // index where that star's current run ends.
  size_t n = 0, p = 0, star = Text::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == any_char || (pattern[p] != star_char && same(pattern[p], name[n])))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == star_char) {
      // A new "*" first tries to match nothing; a later mismatch widens it through mark.
      star = p++;
      mark = n;
    } else if (star != Text::npos) {
      // On a mismatch, the last star takes one more character and matching resumes after it. For
      // name "abc" and pattern "*c", 'a' and 'b' each fail and are absorbed, then 'c' matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == star_char) ++p;
  // Trailing stars were skipped just above, so a pattern like "a**" still matches "a".
  return p == pattern.size();
}

// Qt decodes the UTF-8, applies full case folding and returns code points, so "?" later stands for
// one character.
std::u32string folded(std::string_view text) {
  const QList<uint> points =
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded().toUcs4();
  return std::u32string(points.begin(), points.end());
}

// Trims only the space character; tabs stay part of the pattern.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool path_match_spec(std::string_view name, std::string_view spec) {
  const bool ascii_name = is_ascii(name);
  size_t start = 0;
  // Uses <= so the piece after a trailing ";" is also visited; with "*.txt; *.log", start runs 0,
  // 6, 13 and stops. An empty spec yields one empty piece and returns false.
  while (start <= spec.size()) {
    size_t end = spec.find(';', start);
    if (end == std::string_view::npos) end = spec.size();
    const std::string_view pattern = trimmed(spec.substr(start, end - start));
    if (!pattern.empty()) {
      // Letters beyond ASCII ignore case too, as the shell's matching does.
      const bool matched = ascii_name && is_ascii(pattern) ? match_one(name, pattern)
                                                            : match_one(folded(name), folded(pattern));
      if (matched) return true;
    }
    // Moves past the ";" or, after the last piece, past the end, which ends the loop.
    start = end + 1;
  }
  return false;
}

}  // namespace platform
