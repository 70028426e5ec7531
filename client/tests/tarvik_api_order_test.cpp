// The logical name order, the listing comparers and the file-password question.
#include "client/qxutils.h"
#include "client/tarvik_api_methods.h"
#include "client/tarvik_api_session.h"

#include <gtest/gtest.h>

#include <algorithm>

// Each row gives a pair and the sign CompareTextLogical must return, and checking both argument
// orders also proves the sign flips. Digit runs compare by value, so "file2" precedes "file10",
// "a01" equals "a1", and a 23-digit run precedes a 24-digit one although no 64-bit integer holds
// either. Letters ignore case, a prefix sorts first and a digit sorts before a letter.
TEST(CompareTextLogical, DigitsByValueLettersWithoutCase) {
  struct Row {
    const char* a;
    const char* b;
    int sign;
  } rows[] = {
      {"file2", "file10", -1},
      {"File 9", "File 10", -1},
      {"a", "B", -1},
      {"abc", "ABC", 0},
      {"a01", "a1", 0},
      {"x99999999999999999999999", "x100000000000000000000000", -1},  // beyond 64 bits
      {"a", "a1", -1},
      {"2", "a", -1},
      {"Žluť 3", "žluť 12", -1},
      {"", "", 0},
      {"", "a", -1},
  };
  for (const Row& r : rows) {
    // Only the sign of the comparer's result is specified, so any magnitude is reduced to -1, 0 or
    // 1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(CompareTextLogical(r.a, r.b)), r.sign) << r.a << " / " << r.b;
    EXPECT_EQ(sign(CompareTextLogical(r.b, r.a)), -r.sign) << r.b << " / " << r.a;
  }
}

TEST(ItemComparers, FoldersFirstThenLogicalNames) {
  std::vector<TItemInfo> items(5);
  items[0].Name = "file10"; items[0].Kind = fkFile;
  items[1].Name = "zeta";   items[1].Kind = fkFolder;
  items[2].Name = "file2";  items[2].Kind = fkFile;
  items[3].Name = "Alpha";  items[3].Kind = fkFolder;
  items[4].Name = "group";  items[4].Kind = fkGroup;
  // Both folders come first in logical order ("Alpha" before "zeta" despite case), then the files
  // by logical name, and the group entry last.
  std::stable_sort(items.begin(), items.end(), ItemNameLess);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "file2", "file10", "group"}));

  TFileInfo folder, file;
  folder.Kind = fkFolder;
  folder.Name = "z";
  file.Kind = fkFile;
  file.Name = "a";
  EXPECT_LT(FileNameComparer(folder, file), 0);
  EXPECT_GT(FileNameComparer(file, folder), 0);
}

// AskFilePassword clears the output when nothing answers, keeps a ticked answer in the session so
// later calls skip the dialog, and uses an unticked answer for this call only.
TEST(AskFilePassword, SessionPasswordThenDialogThenNothing) {
  std::string password = "stale";
  // No dialog installed: as a cancel.
  AskFilePassword("1", "a.pdf", password);
  EXPECT_EQ(password, "");

  int asked = 0;
  TFilePasswordAnswer answer{true, "typed", true};
  SetFilePasswordHook([&](const std::string& id, const std::string& name) {
    ++asked;
    EXPECT_EQ(id, "1");
    EXPECT_EQ(name, "a.pdf");
    return answer;
  });
  AskFilePassword("1", "a.pdf", password);
  EXPECT_EQ(password, "typed");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "typed");  // the box was ticked
  // The session password answers without asking.
  AskFilePassword("1", "a.pdf", password);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(password, "typed");

  // Unticked: used once, the session keeps none; cancel gives nothing.
  LockSession()->SessionFilePassword.clear();
  answer = {true, "once", false};
  AskFilePassword("1", "a.pdf", password);
  EXPECT_EQ(password, "once");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "");
  answer = {false, "ignored", true};
  AskFilePassword("1", "a.pdf", password);
  EXPECT_EQ(password, "");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "");
  SetFilePasswordHook(nullptr);
}
