/*
 * Tests the general helpers: Base64 with line breaks, form encoding, MD5, unique ids, user and
 * folder lookup, file type names, file size and time, default-application lookup through the
 * desktop mime files, size texts, rounding, and server date parsing and formatting. Dates are
 * TDateTime values in days, built through Encode so that an impossible date fails the test where
 * it is written. Tests that depend on the zone or locale set TZ or the Qt default locale first.
 * File tests use the folder named by VELMO_TEST_ROOT and the XDG variables.
 */
#include "client/qxutils.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Returns empty text when the variable is unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Creates the parent folders first and writes in binary mode, so the bytes land unchanged.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Milliseconds are always 0. An impossible date records a test failure and returns 0.
TDateTime Encode(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeDateTime(y, m, d, h, n, s, 0, v));
  return v;
}

// ---- base64 ----

TEST(Base64, EncodesTable) {
  // Each pair is checked both ways. Padding follows the byte count mod 3: one leftover byte gives
  // ==, two give =. An embedded NUL byte passes through.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foobar", "Zm9vYmFy"}, {"\xC3\xA9", "w6k="},
      {std::string("a\0b", 3), "YQBi"},
  };
  for (const auto& [text, b64] : cases) {
    EXPECT_EQ(Base64EncodeText(text), b64);
    EXPECT_EQ(Base64DecodeText(b64), text);
  }
}

TEST(Base64, BreaksLinesAfter76CharactersWithoutTrailingBreak) {
  // 57 bytes fill exactly one line; the 58th starts a second one.
  const std::string one_line = Base64EncodeText(std::string(57, 'x'));
  // 57 bytes are 19 groups of three, which encode to exactly 76 characters with no break.
  EXPECT_EQ(one_line.size(), 76u);
  EXPECT_EQ(one_line.find('\r'), std::string::npos);

  // 58 bytes need 20 groups, which is 80 characters, plus the CRLF after the 76th: 82 in all.
  const std::string two_lines = Base64EncodeText(std::string(58, 'x'));
  EXPECT_EQ(two_lines.size(), 82u);
  EXPECT_EQ(two_lines.substr(76, 2), "\r\n");

  // 114 bytes fill exactly two lines, and the text ends on its last character rather than a break.
  const std::string exact = Base64EncodeText(std::string(114, 'x'));
  EXPECT_EQ(exact.size(), 76u + 2 + 76);
  EXPECT_NE(exact.substr(exact.size() - 2), "\r\n");

  const std::string long_text(1000, 'y');
  const std::string encoded = Base64EncodeText(long_text);
  // Each line is 76 characters plus CRLF, so breaks sit at 76, 154, 232 and onward in steps of 78.
  // The decoder restores the whole text.
  for (std::size_t pos = 76; pos < encoded.size(); pos += 78) EXPECT_EQ(encoded.substr(pos, 2), "\r\n");
  EXPECT_EQ(Base64DecodeText(encoded), long_text);
}

// CR and LF are ignored wherever they stand, even inside the padding. Missing padding is accepted
// when two or three characters are left over.
TEST(Base64, DecodingSkipsLineBreaksAnywhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"}, {"Zm\n9vY\rmFy", "foobar"}, {"Zm9vYmFy\r\n", "foobar"},
      {"Zg=\r\n=", "f"},          {"Zg", "f"},                {"Zm8", "fo"},
  };
  for (const auto& [b64, text] : cases) EXPECT_EQ(Base64DecodeText(b64), text) << b64;
}

// Any other character, a blank or tab, a single leftover character, misplaced or extra padding, or
// text after padding makes decoding fail. The output vector is emptied even though it held bytes
// before, and the text form gives empty text.
TEST(Base64, InvalidInputFailsWithNothingDecoded) {
  const char* cases[] = {"Zm9v!", "Zg=x", "Z",     "Zm9vY", "Zg===", "=Zg=", "Zg==Zg==",
                         " Zg==", "Zg==\t", "Zm9v YmFy", "Z===", "Zm9v\xC3\xA9"};
  for (const char* b64 : cases) {
    std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_FALSE(Base64DecodeBytes(b64, bytes)) << b64;
    EXPECT_TRUE(bytes.empty()) << b64;
    EXPECT_EQ(Base64DecodeText(b64), "") << b64;
  }
}

// Bytes 255 down to 0 are tried in lengths that cover each padding case and the line boundary at
// 57 and 58.
TEST(Base64, BinaryBytesRoundTrip) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  for (std::size_t n : {0u, 1u, 2u, 3u, 57u, 58u, 256u}) {
    const std::vector<std::uint8_t> bytes(all.begin(), all.begin() + n);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(Base64DecodeBytes(Base64EncodeBytes(bytes), back)) << n;
    EXPECT_EQ(back, bytes) << n;
  }
}

TEST(Base64, DecodedTextIsValidUtf8) {
  // 0xFF alone is no UTF-8; it becomes the replacement character.
  EXPECT_EQ(Base64DecodeText("/w=="), "\xEF\xBF\xBD");
}

// ---- form encoding, MD5, ids, user ----

TEST(UrlEncodeForm, Table) {
  // Letters, digits and ~*!'()-._ stay, and a blank becomes +. Every other byte, including UTF-8
  // bytes, control bytes and NUL, becomes % with two upper-case hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c", "a+b%26c"},
      {"\xC3\xA9", "%C3%A9"},
      {"~*!'()-._", "~*!'()-._"},
      {"AZaz09", "AZaz09"},
      {"/?=%+#", "%2F%3F%3D%25%2B%23"},
      {std::string("\n\0\x7f", 3), "%0A%00%7F"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(UrlEncodeForm(text), encoded) << text;
  // IsUrlSafeChar decides which bytes are kept. A byte above 0x7F is not kept.
  EXPECT_TRUE(IsUrlSafeChar('~'));
  EXPECT_FALSE(IsUrlSafeChar(' '));
  EXPECT_FALSE(IsUrlSafeChar(0xC3));
}

// Known MD5 results, plus a binary input with NUL and 0xFF. The result is 32 lower-case hex
// digits.
TEST(MD5Hex, Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("a\0b\xff", 4), "0dd4df5b5be53b9566c53387ec9a7bac"},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(MD5Hex(bytes), hex);
}

// After a 5 ms pause a second id must differ from the first.
TEST(NewUniqueId, IsHexAndChangesOverTime) {
  const std::string a = NewUniqueId();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  usleep(5000);
  EXPECT_NE(NewUniqueId(), a);
}

// The name must be the effective user's entry in the password database.
TEST(WindowsUserName, IsTheProcessUser) {
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(WindowsUserName(), pw->pw_name);
}

// ---- paths and shell ----

TEST(LongPath, PosixPathsStayUnchanged) {
  // "\" is an ordinary file-name character here; a prefix would break the path.
  for (const char* path : {"/home/u/a.txt", "/", "relative/x", "/tmp/\\\\srv\\share", "\\\\?\\C:\\a", ""})
    EXPECT_EQ(LongPath(path), path);
}

// LocalAppDataFolder is XDG_DATA_HOME unchanged. DocumentsFolder has no trailing slash, while
// TempFolder has one, lies under XDG_CACHE_HOME and has mode 0700.
TEST(Folders, AreTheUsersOwn) {
  EXPECT_EQ(LocalAppDataFolder(), Env("XDG_DATA_HOME"));
  EXPECT_FALSE(DocumentsFolder().empty());
  EXPECT_NE(DocumentsFolder().back(), '/');

  const std::string temp = TempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), '/');
  // rfind from position 0 checks only the prefix.
  EXPECT_EQ(temp.rfind(Env("XDG_CACHE_HOME") + "/", 0), 0u) << temp;
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The type name depends on the extension alone, whatever its case or folder, and no file has to
// exist. An unknown extension gives its upper-case form plus File, so data.velmozz gives VELMOZZ
// File. A name without an extension gives File.
TEST(FileTypeName, ByNameAlone) {
  const std::string text = FileTypeName("/nowhere/notes.txt");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text, FileTypeName("other.TXT"));
  EXPECT_NE(text, FileTypeName("x.pdf"));
  EXPECT_EQ(FileTypeName("/nowhere/data.velmozz"), "VELMOZZ File");
  EXPECT_EQ(FileTypeName("/nowhere/velmoblob"), "File");
}

// A missing path or empty text gives -1 and clears the time text instead of leaving the old value.
TEST(FileSizeAndTime, MissingFileGivesMinusOneAndNoTime) {
  std::string time = "stale";
  EXPECT_EQ(FileSizeAndTime(Env("VELMO_TEST_ROOT") + "/missing.bin", time), -1);
  EXPECT_EQ(time, "");
  time = "stale";
  EXPECT_EQ(FileSizeAndTime("", time), -1);
  EXPECT_EQ(time, "");
}

TEST(FileSizeAndTime, SizeAndUtcWriteTime) {
  // The time text is the last write time in UTC as YYYY-MM-DD hh:mm:ss, so this zone must not
  // change it.
  setenv("TZ", "XYZ-5", 1);  // the text must not depend on the local zone
  tzset();
  const std::string path = Env("VELMO_TEST_ROOT") + "/f.bin";
  WriteFile(path, "hello");
  const timespec times[2] = {{1614834367, 0}, {1614834367, 0}};  // 2021-03-04 05:06:07 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::string time;
  EXPECT_EQ(FileSizeAndTime(path, time), 5);
  EXPECT_EQ(time, "2021-03-04 05:06:07");

  ASSERT_EQ(utimensat(AT_FDCWD, Env("VELMO_TEST_ROOT").c_str(), times, 0), 0);
  // A folder reports size 0 but still gives its time.
  EXPECT_EQ(FileSizeAndTime(Env("VELMO_TEST_ROOT"), time), 0);
  EXPECT_EQ(time, "2021-03-04 05:06:07");
}

// AssociatedApp maps the extension to its mime type. It takes the default from mimeapps.list,
// skipping entries whose .desktop file is missing, and otherwise the first existing entry of
// mimeinfo.cache. From that entry's Exec line it returns the program alone: quotes removed, \s
// read as a blank, and arguments and field codes cut off.
TEST(AssociatedApp, ProgramOfTheDefaultApplication) {
  // Only our own application folders count, so the machine's defaults cannot interfere.
  const std::string root = Env("VELMO_TEST_ROOT");
  // The mime database itself is found through XDG_DATA_DIRS too: the machine's is linked
  // into a folder of its own, so that the machine's applications (an office suite with a
  // presentation program, say) stay out of sight.
  std::filesystem::create_directories(root + "/sysmime");
  std::filesystem::create_symlink("/usr/share/mime", root + "/sysmime/mime");
  // Only test folders are searched. The machine's mime database is reachable through the linked
  // sysmime folder, but no machine applications are.
  setenv("XDG_DATA_DIRS", (root + "/sysdata:" + root + "/sysmime").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root + "/sysconfig").c_str(), 1);
  const std::string apps = Env("XDG_DATA_HOME") + "/applications/";
  WriteFile(apps + "velmo-writer.desktop",
            "[Desktop Entry]\nType=Application\nName=Writer\n"
            "Exec=\"/opt/velmo test/writer\" --writer %U\n");
  WriteFile(apps + "velmo-calc.desktop", "[Desktop Entry]\nExec=velmo-calc\\s--calc %U\n");
  WriteFile(root + "/sysdata/applications/mimeinfo.cache",
            "[MIME Cache]\napplication/vnd.oasis.opendocument.spreadsheet=gone.desktop;velmo-calc.desktop;\n");
  WriteFile(Env("XDG_CONFIG_HOME") + "/mimeapps.list",
            "[Added Associations]\napplication/vnd.oasis.opendocument.text=velmo-calc.desktop;\n"
            "[Default Applications]\napplication/vnd.oasis.opendocument.text=missing.desktop;velmo-writer.desktop\n");

  // The leading dot is optional. For odt the default list wins over the added association, and
  // missing.desktop is passed over to reach the writer.
  EXPECT_EQ(AssociatedApp(".odt"), "/opt/velmo test/writer");
  EXPECT_EQ(AssociatedApp("odt"), "/opt/velmo test/writer");
  EXPECT_EQ(AssociatedApp(".ods"), "velmo-calc");  // from the cache when no default is set
  EXPECT_EQ(AssociatedApp(".odp"), "");            // no application for presentations here
  EXPECT_EQ(AssociatedApp(".velmozz"), "");        // an unknown type
  EXPECT_EQ(AssociatedApp(""), "");
}

// These calls answer with fixed results here: no foreground process path, 0 from SetPrivilege,
// true from the version check, and a file version with non-negative parts.
TEST(PlatformStubs, AnswerSafely) {
  EXPECT_EQ(ForegroundProcessPath(), "");
  EXPECT_EQ(SetPrivilege("SeTrustedCredManAccessPrivilege", true), 0u);
  EXPECT_TRUE(CheckWindows8());
  int major = -1, minor = -1, release = -1, build = -1;
  EXPECT_TRUE(FileVersion(major, minor, release, build));
  EXPECT_GE(major, 0);
  EXPECT_GE(build, 0);
}

// ---- size texts ----

TEST(SizeTexts, KBSize) {
  // Sizes round up to whole KB with thousands separators. 1 byte is 1 KB, 1025 bytes are 2 KB,
  // 1263616 bytes are exactly 1234 KB and one byte more gives 1235. Negative sizes show 0 KB, and
  // the largest value comes out as 2^53 KB.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 KB"},          {1, "1 KB"},           {1024, "1 KB"},
      {1025, "2 KB"},       {1263616, "1,234 KB"}, {1263617, "1,235 KB"},
      {-1, "0 KB"},         {1024LL * 1024 * 1024 * 1024, "1,073,741,824 KB"},
      {INT64_MAX, "9,007,199,254,740,992 KB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatKBSize(bytes), text) << bytes;
}

// Below 1000 bytes the plain count is shown. From 1000 the next unit is used, so 1000/1024 shows
// 0.97 KB. Three significant digits are kept and truncated: 23506/1024 = 22.95 gives 22.9, and
// 1023999/1024 = 999.99 gives 999. The same rule repeats for each factor of 1024 up to EB.
TEST(SizeTexts, ByteSize) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 bytes"},
      {532, "532 bytes"},
      {999, "999 bytes"},
      {1000, "0.97 KB"},
      {1024, "1.00 KB"},
      {1340, "1.30 KB"},  // 1.3086: truncated, not rounded
      {23506, "22.9 KB"},
      {1023999, "999 KB"},
      {1024000, "0.97 MB"},
      {2150000, "2.05 MB"},
      {2400016, "2.28 MB"},
      {2400000000LL, "2.23 GB"},
      {1099511627776LL, "1.00 TB"},
      {INT64_MAX, "7.99 EB"},
      {-5, "0 bytes"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatByteSize(bytes), text) << bytes;
}

// The text forms read a decimal number and allow surrounding blanks. Empty, non-numeric,
// fractional or overflowing text gives each form's zero text.
TEST(SizeTexts, FromDecimalText) {
  EXPECT_EQ(FormatKBSizeText("1263616"), "1,234 KB");
  EXPECT_EQ(FormatKBSizeText(" 2048 "), "2 KB");
  EXPECT_EQ(FormatByteSizeText("1340"), "1.30 KB");
  for (const char* bad : {"", "abc", "12x", "1.5", "99999999999999999999"}) {
    EXPECT_EQ(FormatKBSizeText(bad), "0 KB") << bad;
    EXPECT_EQ(FormatByteSizeText(bad), "0 bytes") << bad;
  }
}

// RoundUp is the integer ceiling: 1.001 gives 2, tiny positives give 1, and -1.5 gives -1. 1e15 +
// 0.5 is still exact in a double and rounds up to 1000000000000001.
TEST(RoundUp, Table) {
  const std::pair<double, std::int64_t> cases[] = {
      {0, 0}, {1.0, 1}, {1.001, 2}, {0.0001, 1}, {1023.0 / 1024, 1}, {-1.5, -1}, {1e15 + 0.5, 1000000000000001},
  };
  for (const auto& [value, rounded] : cases) EXPECT_EQ(RoundUp(value), rounded) << value;
}

// ---- dates ----

TEST(StripDateSeparators, KeepsOnlyTheDigits) {
  // Only digits survive; dashes, T, colons, Z and blanks all go.
  EXPECT_EQ(StripDateSeparators("2021-03-04T05:06:07Z"), "20210304050607");
  EXPECT_EQ(StripDateSeparators(" 2021-03-04 05:06:07 "), "20210304050607");
  EXPECT_EQ(StripDateSeparators(""), "");
}

// The separator forms and the bare digit form give the same moment. Missing time parts count as
// zero and extra fraction digits are ignored. An impossible date or time, month 0, the all-zero
// form, empty text or non-digits give 0.
TEST(ParseServerDateTime, Table) {
  const TDateTime moment = Encode(2021, 3, 4, 5, 6, 7);
  const std::pair<std::string, TDateTime> cases[] = {
      {"2021-03-04 05:06:07", moment},
      {"2021-03-04T05:06:07Z", moment},
      {"20210304050607", moment},
      {"2021-03-04 05:06:07.123", moment},
      {"2021-03-04", Encode(2021, 3, 4)},
      {"2021-03-04 05:06", Encode(2021, 3, 4, 5, 6)},
      {"2024-02-29 23:59:59", Encode(2024, 2, 29, 23, 59, 59)},
      {"0000-00-00 00:00:00", 0},
      {"", 0},
      {"   ", 0},
      {"2021", 0},  // month 0
      {"2021-13-01 00:00:00", 0},
      {"2021-02-29 00:00:00", 0},
      {"2021-03-32 00:00:00", 0},
      {"2021-03-04 24:00:00", 0},
      {"2021-03-04 05:60:00", 0},
      {"2021-xx-04 05:06:07", 0},
      {"1899-12-30 00:00:00", 0},
      {"not a date", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseServerDateTime(text), value) << text;
}

TEST(UtcToLocal, AppliesTheDaylightRuleOfThatDate) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // The zone is one hour ahead in winter and two in summer, chosen by the date being converted. A
  // late hour on the last day of a year rolls into the next day and year.
  EXPECT_EQ(DateTimeToServerText(UtcToLocal(Encode(2021, 1, 15, 12))), "2021-01-15 13:00:00");
  EXPECT_EQ(DateTimeToServerText(UtcToLocal(Encode(2021, 7, 15, 12))), "2021-07-15 14:00:00");
  EXPECT_EQ(DateTimeToServerText(UtcToLocal(Encode(2021, 12, 31, 23, 30))), "2022-01-01 00:30:00");
  // A value that cannot be converted is returned unchanged.
  EXPECT_EQ(UtcToLocal(1e300), 1e300);  // unconvertible: unchanged
}

TEST(DateTimeToServerText, Table) {
  EXPECT_EQ(DateTimeToServerText(Encode(2021, 3, 4, 5, 6, 7)), "2021-03-04 05:06:07");
  EXPECT_EQ(DateTimeToServerText(0), "1899-12-30 00:00:00");
  // Output is rounded to whole seconds, so a value just short of midnight prints as the next day.
  EXPECT_EQ(DateTimeToServerText(Encode(2021, 3, 4) + 1 - 1e-10), "2021-03-05 00:00:00");
  // Values past the last day of year 9999, and NaN, give empty text.
  EXPECT_EQ(DateTimeToServerText(Encode(9999, 12, 31) + 1), "");
  EXPECT_EQ(DateTimeToServerText(std::nan("")), "");
}

TEST(FormatServerDateTime, EmptyForNoDate) {
  for (const char* text : {"", "   ", "0000-00-00 00:00:00", " 0000-00-00 00:00:00 ", "garbage",
                           "2021-13-01 00:00:00"}) {
    // Text that parses to no date, including the all-zero form with blanks, gives empty text in
    // both forms.
    EXPECT_EQ(FormatServerDateTime(text), "") << text;
    EXPECT_EQ(FormatServerDateTimeLong(text), "") << text;
  }
}

TEST(FormatServerDateTime, LocalTimeInTheUsersFormat) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // The server text is UTC. Shown in local summer time it is two hours later, in the short date
  // and time format of the default locale; the long form adds the seconds.
  EXPECT_EQ(FormatServerDateTime("2021-07-15 12:34:56"), "15.07.21 14:34");
  EXPECT_EQ(FormatServerDateTimeLong("2021-07-15 12:34:56"), "15.07.21 14:34:56");
}

// The result is the absolute difference rounded to whole seconds: 1.4 s gives 1 and 1.6 s gives 2.
// Values 24 days apart give 24 × 86400.
TEST(SecondsBetween, SymmetricAndRounded) {
  const TDateTime base = Encode(2021, 3, 4, 5, 6, 7);
  const std::pair<TDateTime, std::int64_t> cases[] = {
      {base, 0},
      {base + 1.4 / 86400, 1},
      {base + 1.6 / 86400, 2},
      {base + 1, 86400},
      {Encode(2021, 3, 28, 5, 6, 7), 24 * 86400},
  };
  for (const auto& [other, seconds] : cases) {
    EXPECT_EQ(SecondsBetween(base, other), seconds);
    EXPECT_EQ(SecondsBetween(other, base), seconds);
  }
  // Across the zero day the stored values are not a straight line: 18:00 on 29 December
  // 1899 (-1.75) is twelve hours before 06:00 on 30 December (0.25), not two days.
  EXPECT_EQ(SecondsBetween(-1.75, 0.25), 43200);
  EXPECT_EQ(SecondsBetween(0.25, -1.75), 43200);
}

}  // namespace
