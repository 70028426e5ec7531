// The string-sequence stream byte for byte, and the payloads of the drive messages.
#include "client/drive_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each byte becomes two lowercase hex digits, with single spaces between bytes, so the tables can
// write expected encodings as bytes. For example, the bytes 0x06 0x02 give "06 02", and no bytes
// give an empty string.
std::string Hex(const std::string& Bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : Bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// This reverses Hex. It skips spaces and turns each pair of hex digits into one byte. Because the
// loop needs i + 1 < size, it never reads past the end, and an empty text gives no bytes, which
// the "no bytes" case below needs.
std::string Unhex(const std::string& Text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < Text.size();) {
    if (Text[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<char>(std::stoi(Text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The table pins the exact encodings. Non-empty ASCII uses tag 06 with a one-byte length up to 255
// bytes, then tag 0c with a 4-byte little-endian length (300 = 0x012c gives "2c 01 00 00"). Other
// text uses tag 14 (UTF-8) only when its byte count is below twice its UTF-16 unit count, and tag
// 12 (UTF-16, length in units) otherwise. An empty string takes the UTF-16 form with length 0.
TEST(StringSequence, EncodesEachCaseExactly) {
  const std::string a300(300, 'a');
  const std::string a255(255, 'a');
  const std::string a256(256, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string hex;  // the whole encoding, or its first bytes when prefix_only
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"empty string", "", "12 00 00 00 00"},
      {"two letters", "ab", "06 02 61 62"},
      {"one letter: 1 byte < 2 units", "x", "06 01 78"},
      {"255 ASCII bytes: short form", a255, "06 ff 61 61", true},
      {"256 ASCII bytes: long form", a256, "0c 00 01 00 00 61 61", true},
      {"300 ASCII bytes: long form", a300, "0c 2c 01 00 00 61 61", true},
      {"control characters and NUL are ASCII too", std::string("a\x01\t\0b", 5), "06 05 61 01 09 00 62"},
      // é is 2 UTF-8 bytes for 1 unit: not shorter, so UTF-16
      {"one accented letter", "\xC3\xA9", "12 01 00 00 00 e9 00"},
      // aé: 3 bytes < 4: UTF-8 with a high byte
      {"accented word", "a\xC3\xA9", "14 03 00 00 00 61 c3 a9"},
      // 中 is 3 UTF-8 bytes for 1 unit
      {"CJK letter", "\xE4\xB8\xAD", "12 01 00 00 00 2d 4e"},
      // U+1F600 is 4 UTF-8 bytes for 2 units (a surrogate pair): UTF-16
      {"emoji", "\xF0\x9F\x98\x80", "12 02 00 00 00 3d d8 00 de"},
      {"path with backslashes", "S:\\d\\a.txt", "06 0a 53 3a 5c 64 5c 61 2e 74 78 74"},
      // bytes outside UTF-8 go as U+DC00 + byte, so that a file name arrives as it left
      {"invalid byte", "\xFF", "12 01 00 00 00 ff dc"},
      {"name with a stray byte", "a\x80.txt", "12 06 00 00 00 61 00 80 dc 2e 00 74 00 78 00 74 00"},
      {"cut sequence and a good letter", "\xC3\xC3\xA9", "12 02 00 00 00 c3 dc e9 00"},
      {"encoded surrogate", "\xED\xB2\x80", "12 03 00 00 00 ed dc b2 dc 80 dc"},
      {"overlong slash", "\xC0\xAF", "12 02 00 00 00 c0 dc af dc"},
      // U+FEFF is a character like any other here, at the start too: never dropped
      {"leading U+FEFF in UTF-8 form", "\xEF\xBB\xBF" "ab", "14 05 00 00 00 ef bb bf 61 62"},
      {"U+FEFF alone", "\xEF\xBB\xBF", "12 01 00 00 00 ff fe"},
  };
  // Each case is checked twice: the bytes must match, and reading them back must give the same
  // text with nothing left over. So the U+DC00+byte cases also prove that invalid UTF-8 comes back
  // unchanged.
  for (const auto& c : cases) {
    const std::string got = Hex(EncodeSequenceString(c.text));
    if (c.prefix_only)
      EXPECT_EQ(got.substr(0, c.hex.size()), c.hex) << c.name;
    else
      EXPECT_EQ(got, c.hex) << c.name;
    {
      const std::string bytes = EncodeSequenceString(c.text);
      TStringSequenceReader r(bytes);
      EXPECT_EQ(r.ReadString(), c.text) << c.name;
      EXPECT_TRUE(r.AtEnd()) << c.name;
    }
  }
  // 1 tag byte, plus 4 length bytes, plus one body byte per ASCII letter.
  EXPECT_EQ(EncodeSequenceString(a300).size(), 5u + 300u);
}

// This tests the reading side. A good input must give the UTF-8 text shown. A bad one must throw,
// and the offset reported must be where the field that could not be read starts: 0 for the tag, 1
// for a cut length, and the first body byte (2 or 5) for a cut or huge body.
TEST(StringSequence, ReadsEveryTagAndRefusesBadInput) {
  struct Case {
    const char* name;
    std::string hex;
    std::string text;   // expected when ok
    bool ok;
    std::size_t error_offset = 0;
  };
  const std::vector<Case> cases = {
      {"ANSI short", "06 03 61 62 63", "abc", true},
      {"ANSI long", "0c 03 00 00 00 61 62 63", "abc", true},
      {"ANSI high bytes are Windows-1252", "06 03 80 e9 41", "\xE2\x82\xAC\xC3\xA9" "A", true},
      {"UTF-8", "14 02 00 00 00 c3 a9", "\xC3\xA9", true},
      {"UTF-16", "12 02 00 00 00 61 00 62 00", "ab", true},
      {"UTF-16 unpaired surrogate", "12 01 00 00 00 3d d8", "\xEF\xBF\xBD", true},
      {"UTF-16 unpaired low surrogate below the bytes", "12 01 00 00 00 7f dc", "\xEF\xBF\xBD", true},
      {"UTF-16 kept byte", "12 02 00 00 00 61 00 ff dc", "a\xFF", true},
      {"UTF-8 leading U+FEFF", "14 05 00 00 00 ef bb bf 61 62", "\xEF\xBB\xBF" "ab", true},
      {"UTF-16 leading U+FEFF", "12 02 00 00 00 ff fe 61 00", "\xEF\xBB\xBF" "a", true},
      {"unknown tag", "07 01 61", "", false, 0},
      {"list mark where a string belongs", "01", "", false, 0},
      {"no bytes", "", "", false, 0},
      {"short length cut", "06", "", false, 1},
      {"short body cut", "06 05 61 62", "", false, 2},
      {"32-bit length cut", "0c 03 00", "", false, 1},
      {"UTF-16 body cut", "12 02 00 00 00 61 00 62", "", false, 5},
      {"huge length", "14 ff ff ff ff 61", "", false, 5},
      {"huge UTF-16 length", "12 ff ff ff ff 61 00", "", false, 5},
  };
  for (const auto& c : cases) {
    TStringSequenceReader r(Unhex(c.hex));
    if (c.ok) {
      EXPECT_EQ(r.ReadString(), c.text) << c.name;
    } else {
      // A read that returns normally is a failure. An exception of any other type is not caught,
      // so it also fails the test.
      try {
        r.ReadString();
        ADD_FAILURE() << c.name << ": read";
      } catch (const EStringSequenceError& e) {
        EXPECT_EQ(e.Offset(), c.error_offset) << c.name << ": " << e.what();
      }
    }
  }
}

// The empty file id is written first in its UTF-16 form, which is 5 bytes (tag plus zero length).
// That is why the second string, "1200" in short ASCII form, starts at offset 5.
TEST(DriveMessages, UploadRequestKeepsItsFiveStringsInOrderAndItsSaveAfterThem) {
  TUploadRequest q{"", "1200", "/home/u/.cache/tarvik/tmp/Budget_240131093015.xlsx", "S:\\docs\\Budget.xlsx",
                   "pässwort", ""};
  const std::string bytes = WriteUploadRequest(q);
  // file id first: the empty string
  EXPECT_EQ(Hex(bytes.substr(0, 5)), "12 00 00 00 00");
  EXPECT_EQ(Hex(bytes.substr(5, 6)), "06 04 31 32 30 30");
  EXPECT_EQ(ReadUploadRequest(bytes), q);
  // Losing only the last byte must make reading throw, rather than return a partly filled request.
  EXPECT_THROW(ReadUploadRequest(bytes.substr(0, bytes.size() - 1)), EStringSequenceError);
  // The save number follows as a sixth string; five strings read as no number.
  q.Save = "1734230400000001";
  const std::string numbered = WriteUploadRequest(q);
  // Adding the save number leaves the five-string encoding unchanged byte for byte; the number is
  // simply appended.
  EXPECT_EQ(numbered.substr(0, bytes.size()), bytes);
  EXPECT_EQ(ReadUploadRequest(numbered), q);
  // A sixth string that has been cut must throw, not read as no save number. Only a stream that
  // ends exactly after five strings reads as no number.
  EXPECT_THROW(ReadUploadRequest(numbered.substr(0, numbered.size() - 1)), EStringSequenceError);
}

// The item travels as seven strings in the order Id, Name, FullName, the three times, Size. The
// outcome follows as its save and flags, with the flags as the text "0" or "1". Here {"41", false,
// false} gives two strings and {"42", true, true} gives three.
TEST(DriveMessages, UploadReportCarriesSevenStringsAndItsOutcome) {
  TItemInfo item;
  item.Id = "77";
  item.Name = "a.txt";
  item.FullName = "S:\\docs\\a.txt";
  item.CreationTime = "2024-01-31 09:30:15";
  item.LastAccessTime = "2024-01-31 09:30:16";
  item.LastWriteTime = "2024-01-31 09:30:17";
  item.Size = "12";
  item.IsLocked = true;  // does not travel
  const std::string bytes = WriteUploadReport(item, {"41", false, false});
  TStringSequenceReader r(bytes);
  std::vector<std::string> strings;
  while (!r.AtEnd()) strings.push_back(r.ReadString());
  EXPECT_EQ(strings, (std::vector<std::string>{"77", "a.txt", "S:\\docs\\a.txt", "2024-01-31 09:30:15",
                                                "2024-01-31 09:30:16", "2024-01-31 09:30:17", "12", "41", "0"}));
  TUploadOutcome outcome;
  const TItemInfo back = ReadUploadReport(bytes, &outcome);
  EXPECT_EQ(back.Id, "77");
  EXPECT_EQ(back.FullName, "S:\\docs\\a.txt");
  EXPECT_EQ(back.LastWriteTime, "2024-01-31 09:30:17");
  EXPECT_EQ(back.Size, "12");
  // IsLocked is not among the strings, so it comes back false although it was set to true.
  EXPECT_FALSE(back.IsLocked);
  EXPECT_EQ(outcome, (TUploadOutcome{"41", false, false}));
  // More follows: a tenth string, read back.
  const std::string more = WriteUploadReport(item, {"42", true, true});
  TStringSequenceReader m(more);
  std::vector<std::string> moreStrings;
  while (!m.AtEnd()) moreStrings.push_back(m.ReadString());
  // The item's seven strings are the same whatever the outcome is.
  std::vector<std::string> expected(strings.begin(), strings.begin() + 7);
  expected.insert(expected.end(), {"42", "1", "1"});
  EXPECT_EQ(moreStrings, expected);
  ReadUploadReport(more, &outcome);
  EXPECT_EQ(outcome, (TUploadOutcome{"42", true, true}));
  // Seven strings alone: an upload of an unknown save.
  TStringSequenceWriter seven;
  for (const auto& s : std::vector<std::string>(strings.begin(), strings.begin() + 7)) seven.WriteString(s);
  EXPECT_EQ(ReadUploadReport(seven.Bytes(), &outcome).Id, "77");
  // With no outcome strings, the save is empty, the first flag is true and the second is false.
  EXPECT_EQ(outcome, (TUploadOutcome{"", true, false}));
}

// The kind travels as decimal text: neUploadError gives "5" ("06 01 35"), followed by the text "x"
// ("06 01 78"). When reading, only exact in-range digits are accepted. "7", "-1", "abc", "" and "5
// " with a trailing space all read as neNone, and the text after them still reads normally.
TEST(DriveMessages, NotifyKindIsDecimalTextAndBadKindsReadAsNone) {
  EXPECT_EQ(Hex(WriteNotifyMessage(neUploadError, "x")), "06 01 35 06 01 78");
  struct Case {
    std::string kind;
    TNotifyType expected;
  };
  for (const auto& c : std::vector<Case>{{"5", neUploadError}, {"0", neNone}, {"6", neOtherError},
                                         {"abc", neNone}, {"", neNone}, {"7", neNone}, {"-1", neNone},
                                         {"5 ", neNone}}) {
    TStringSequenceWriter w;
    w.WriteString(c.kind);
    w.WriteString("text");
    const TNotifyInfo info = ReadNotifyMessage(w.Bytes());
    EXPECT_EQ(info.Kind, c.expected) << "'" << c.kind << "'";
    EXPECT_EQ(info.Text, "text");
  }
}

// Unlike the other messages, the versioning notice is not a string sequence. The whole buffer is
// read as UTF-16LE text, with no tag or length, so the test builds it by hand from ASCII
// characters each followed by a NUL byte.
TEST(DriveMessages, FileEditRequestAndVersioningNotice) {
  const auto edit = ReadFileEditRequest(WriteFileEditRequest({"123", "zoho"}));
  EXPECT_EQ(edit.FileId, "123");
  EXPECT_EQ(edit.ToolName, "zoho");
  // 20 characters in 40 bytes
  std::string bytes;
  for (char c : std::string("renamed to a (1).txt")) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(ReadVersioningNotice(bytes), "renamed to a (1).txt");
}

TEST(DriveMessages, HandOffProgramsKeepDesktopNamesWithLinuxCounterparts) {
  // Desktop executable names and plain program names are both accepted by these checks.
  for (const char* name : {"winword.exe", "excel.exe", "notepad.exe", "soffice.bin"})
    EXPECT_TRUE(IsTempCopyProgram(name)) << name;
  for (const char* name : {"acrobat.exe", "msmpeng.exe", "pdfxedit.exe", "evince", "okular", "clamscan"})
    EXPECT_TRUE(IsImmediateUploadProgram(name)) << name;
  EXPECT_FALSE(IsTempCopyProgram("cp"));
  // soffice.bin belongs to the temp-copy list only, so a program is not assumed to be in both
  // lists.
  EXPECT_FALSE(IsImmediateUploadProgram("soffice.bin"));
  // Only a lower bound on the list size is checked, so adding names does not break the test.
  EXPECT_EQ(kTempCopyPrograms.size() >= 8, true);
}

}  // namespace
