/*
 * Parses INI text once into a vector of sections, each holding its keys in file order, plus maps
 * from lower-cased names to positions in those vectors. SetText rebuilds all of it, and every read
 * goes through Find and Value, which trim and lower the asked name before looking it up. The maps
 * hold indexes rather than pointers, so growing FSections or Keys while parsing never leaves a map
 * entry dangling. The public reads return copies of names and values.
 */
#include "client/ini_file.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace {

// Lower-cases byte by byte. The unsigned char cast keeps bytes above 127 from reaching tolower as
// negative values.
std::string Lower(std::string_view Text) {
  std::string s(Text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only blanks are trimmed here: CR and LF never reach this point because SetText splits lines at
// them first.
std::string_view Trim(std::string_view Text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (!Text.empty() && blank(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && blank(Text.back())) Text.remove_suffix(1);
  return Text;
}

}  // namespace

void TMemIniFile::SetText(std::string_view Text) {
  FSections.clear();
  FIndex.clear();
  if (Text.substr(0, 3) == "\xEF\xBB\xBF") Text.remove_prefix(3);
  // Stays npos until the first section header, so key lines before it are dropped at the check
  // below.
  std::size_t current = std::string_view::npos;  // index into FSections
  std::size_t pos = 0;
  // Uses <= so that a last line without a line break is still read. For "a\n" (size 2): pos 0
  // reads "a" and moves to 2, then pos 2 reads an empty line and moves to 3, which ends the loop.
  while (pos <= Text.size()) {
    std::size_t end = Text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = Text.size();
    const std::string_view line = Trim(Text.substr(pos, end - pos));
    pos = end + 1;
    // A CR directly followed by LF counts as one break; a lone CR or LF each ends a line.
    if (end < Text.size() && Text[end] == '\r' && pos < Text.size() && Text[pos] == '\n') ++pos;

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      const std::string_view name = Trim(line.substr(1, line.size() - 2));
      const std::string key = Lower(name);
      auto found = FIndex.find(key);
      if (found == FIndex.end()) {
        // The first spelling of the name is kept. A later header with the same name in any case
        // reuses this index, so its keys join this section.
        FSections.push_back(TSection{std::string(name), {}, {}});
        found = FIndex.emplace(key, FSections.size() - 1).first;
      }
      current = found->second;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (current == std::string_view::npos || equals == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    TSection& section = FSections[current];
    // emplace fails for a name already present in any case, so the first occurrence of a key keeps
    // its value.
    if (section.Index.emplace(Lower(name), section.Keys.size()).second)
      section.Keys.emplace_back(std::string(name), std::string(value));
  }
}

const TMemIniFile::TSection* TMemIniFile::Find(std::string_view Section) const {
  // Trimmed and lowered like the stored keys, so " Main " finds a section written as [main].
  const auto found = FIndex.find(Lower(Trim(Section)));
  return found == FIndex.end() ? nullptr : &FSections[found->second];
}

const std::string* TMemIniFile::Value(std::string_view Section, std::string_view Ident) const {
  const TSection* section = Find(Section);
  if (!section) return nullptr;
  const auto found = section->Index.find(Lower(Trim(Ident)));
  return found == section->Index.end() ? nullptr : &section->Keys[found->second].second;
}

bool TMemIniFile::SectionExists(std::string_view Section) const { return Find(Section) != nullptr; }

bool TMemIniFile::ValueExists(std::string_view Section, std::string_view Ident) const {
  return Value(Section, Ident) != nullptr;
}

std::string TMemIniFile::ReadString(std::string_view Section, std::string_view Ident,
                                    const std::string& Default) const {
  const std::string* value = Value(Section, Ident);
  return value ? *value : Default;
}

// The sign is read first, then the base prefix. "-0x1F" gives -31 and "$ff" gives 255.
// "-2147483648" parses as 2147483648 in long long and fits after negation. "0x" alone is too short
// for the prefix, so it is read as decimal and fails at the "x".
int TMemIniFile::ReadInteger(std::string_view Section, std::string_view Ident, int Default) const {
  const std::string* value = Value(Section, Ident);
  if (!value) return Default;
  std::string_view text = *value;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  // from_chars would accept a '-' of its own, so a second sign such as "--5" is refused here.
  if (text.empty() || text.front() == '-' || text.front() == '+') return Default;
  long long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return Default;
  if (negative) number = -number;
  // A value too large even for long long makes from_chars report an error, and one outside the
  // 32-bit range is caught here. Both give Default.
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
    return Default;
  return static_cast<int>(number);
}

std::vector<std::string> TMemIniFile::ReadSection(std::string_view Section) const {
  std::vector<std::string> names;
  if (const TSection* section = Find(Section))
    for (const auto& [name, value] : section->Keys) names.push_back(name);
  return names;
}

std::vector<std::string> TMemIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const TSection& section : FSections) names.push_back(section.Name);
  return names;
}
