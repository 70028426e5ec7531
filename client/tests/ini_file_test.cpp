/*
 * Tests TMemIniFile built from text held in memory: finding sections and keys whatever their case,
 * and reading integers with a fallback to the default. One sample text covers a UTF-8 byte-order
 * mark, CRLF, LF and lone-CR line ends, padding spaces, a comment, a duplicate key and a repeated
 * section. Each test builds its own instance from it.
 */
#include "client/ini_file.h"

#include <gtest/gtest.h>

namespace {

// What the cases require: a key before any section is not found, and the first "Entity" wins. "[
// Drive ]" is trimmed to Drive, and "[default]" merges into Default under the first spelling. A
// line with no '=' or starting with ';' gives no key.
const char* const Text =
    "\xEF\xBB\xBF"
    "orphan=before any section\r\n"
    "[Default]\r\n"
    "  Entity = Northwind  \r\n"
    "Endpoint=https://files.example.org/api?x=1&y=2\n"
    "; Label=commented out\n"
    "ForceEndpoint=1\r"
    "Secure=yes\n"
    "Count=0x20\n"
    "Negative=-7\n"
    "Entity=second value loses\n"
    "not a key line\n"
    "Empty=\n"
    "[ Drive ]\n"
    "Letter=V\n"
    "[default]\n"
    "Merged=from the repeated section\n";

TEST(MemIniFile, LooksUpSectionsAndKeysWithoutCase) {
  const TMemIniFile ini(Text);
  const struct {
    const char* section;
    const char* key;
    const char* value;  // nullptr: missing, the default comes back
  } cases[] = {
      {"Default", "Entity", "Northwind"},
      {"DEFAULT", "entity", "Northwind"},
      {"Default", "Endpoint", "https://files.example.org/api?x=1&y=2"},
      {"Default", "ForceEndpoint", "1"},
      {"Default", "Secure", "yes"},
      {"Default", "Empty", ""},
      {"Default", "Merged", "from the repeated section"},
      {"Drive", "letter", "V"},
      {"Default", "Label", nullptr},
      {"Default", "Letter", nullptr},
      {"Default", "not a key line", nullptr},
      {"Default", "orphan", nullptr},
      {"Missing", "Entity", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.value ? c.value : "<default>")
        << c.section << "/" << c.key;
  EXPECT_TRUE(ini.ValueExists("default", "EMPTY"));
  EXPECT_FALSE(ini.ValueExists("Default", "Label"));
  EXPECT_TRUE(ini.SectionExists("drive"));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Default", "Drive"}));
  EXPECT_EQ(ini.ReadSection("Drive"), std::vector<std::string>{"Letter"});
}

// "0x20" reads as 32, so a hex prefix is accepted. Non-numbers, empty values and missing keys
// return the default as it was passed in.
TEST(MemIniFile, ReadsNumbersOrFallsBackToTheDefault) {
  const TMemIniFile ini(Text);
  EXPECT_EQ(ini.ReadInteger("Default", "ForceEndpoint", 0), 1);
  EXPECT_EQ(ini.ReadInteger("Default", "Count", 0), 32);
  EXPECT_EQ(ini.ReadInteger("Default", "Negative", 0), -7);
  EXPECT_EQ(ini.ReadInteger("Default", "Secure", 5), 5);
  EXPECT_EQ(ini.ReadInteger("Default", "Empty", 5), 5);
  EXPECT_EQ(ini.ReadInteger("Default", "Missing", 5), 5);
  // A value as large as 99999999999 also returns the default, as does "+-3" with two signs.
  EXPECT_EQ(TMemIniFile("[s]\nbig=99999999999\nsign=+-3\n").ReadInteger("s", "big", 4), 4);
  EXPECT_EQ(TMemIniFile("[s]\nsign=+-3\n").ReadInteger("s", "sign", 4), 4);
}

}  // namespace
