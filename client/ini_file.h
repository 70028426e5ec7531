// An INI document read from text, as the defaults file holds it.
//
// Lines end in CR LF, LF or CR; each is trimmed of blanks. A line "[name]" starts a
// section; "name=value" inside a section is a key, split at the first "=", both sides
// trimmed (the value may itself hold "="); lines starting with ";" and lines without "="
// are ignored, as is everything before the first section. Section and key names are
// matched without regard to ASCII case; the first occurrence of a key in a section wins,
// and a section named twice adds its keys to the first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class TMemIniFile {
 public:
  TMemIniFile() = default;
  explicit TMemIniFile(std::string_view Text) { SetText(Text); }

  // Replaces the document with the one in Text (a leading UTF-8 byte-order mark is
  // skipped).
  void SetText(std::string_view Text);

  bool SectionExists(std::string_view Section) const;
  bool ValueExists(std::string_view Section, std::string_view Ident) const;
  // The key's value; Default when the section or the key is missing.
  std::string ReadString(std::string_view Section, std::string_view Ident,
                         const std::string& Default) const;
  // The value as a decimal (or "0x"/"$" hexadecimal) 32-bit number; Default when the key
  // is missing or its value is not such a number.
  int ReadInteger(std::string_view Section, std::string_view Ident, int Default) const;
  // The key names of a section in file order; empty when it is missing.
  std::vector<std::string> ReadSection(std::string_view Section) const;
  // The section names in file order.
  std::vector<std::string> ReadSections() const;

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Keys;  // name as written, value
    std::map<std::string, std::size_t> Index;                // lower-case name -> Keys
  };
  const TSection* Find(std::string_view Section) const;
  const std::string* Value(std::string_view Section, std::string_view Ident) const;

  std::vector<TSection> FSections;
  std::map<std::string, std::size_t> FIndex;  // lower-case section name -> FSections
};
