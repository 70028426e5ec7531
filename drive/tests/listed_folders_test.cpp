// The record of listed folders: what a start while the server is silent shows comes back
// whole after the program ends, apart per account, and the cache's clean-up leaves it.
#include "drive/listed_folders.h"
#include "drive/drive_cache.h"

#include "client/tests/tarvik_test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace fs = std::filesystem;

namespace {

TListedItem Item(const std::string& Id, const std::string& Name, TCloudItemType Kind, std::int64_t Size = 0) {
  TListedItem item;
  item.Id = Id;
  item.Name = Name;
  item.Kind = Kind;
  item.Size = Size;
  item.CreationTime = 45000.25;
  item.LastAccessTime = 45001.5;
  item.LastWriteTime = 45002.75;
  item.IsReadOnly = Kind == fkFile;
  return item;
}

// Id and name of each item, sorted: the record keeps no order.
std::set<std::pair<std::string, std::string>> IdsAndNames(const std::vector<TListedItem>& Items) {
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& item : Items) found.emplace(item.Id, item.Name);
  return found;
}

const std::string kAlice = "svc:443\nalice", kBob = "svc:443\nbob";

}  // namespace

TEST(ListedFolders, WhatWasKeptComesBackAfterTheProgramEndsAndTheNewestListingWins) {
  const std::string file = tarvik_test::TestDir("listed-folders") + "/record";
  {
    TListedFolders record(file);
    ASSERT_TRUE(record.IsOpen());
    record.Keep(kAlice, "10", {Item("11", "Sub", fkFolder), Item("12", "Plan.md", fkFile, 7)});
    record.Keep(kAlice, "10", {Item("11", "Sub", fkFolder), Item("13", "Notes.txt", fkFile, 3)});
    record.Keep(kAlice, "11", {});
    record.Keep(kBob, "10", {Item("90", "Bob's.txt", fkFile)});
    record.KeepRoot(kAlice, "Projects", "10");
    // Answered before the disk has it, too.
    EXPECT_EQ(record.RootOf(kAlice, "Projects"), "10");
  }
  TListedFolders record(file);
  ASSERT_TRUE(record.IsOpen());
  const auto kept = record.Kept(kAlice, "10");
  ASSERT_TRUE(kept);
  EXPECT_EQ(IdsAndNames(*kept), (std::set<std::pair<std::string, std::string>>{{"11", "Sub"}, {"13", "Notes.txt"}}));
  for (const auto& item : *kept) {
    EXPECT_EQ(item.Kind, item.Id == "11" ? fkFolder : fkFile);
    EXPECT_EQ(item.IsReadOnly, item.Id == "13");
    EXPECT_DOUBLE_EQ(item.LastWriteTime, 45002.75);
    EXPECT_EQ(item.Size, item.Id == "13" ? 3 : 0);
  }
  // An empty folder listed is known empty; one never listed is not known at all.
  ASSERT_TRUE(record.Kept(kAlice, "11"));
  EXPECT_TRUE(record.Kept(kAlice, "11")->empty());
  EXPECT_FALSE(record.Kept(kAlice, "12"));
  // Another user's folder of the same id is another folder.
  EXPECT_EQ(IdsAndNames(*record.Kept(kBob, "10")), (std::set<std::pair<std::string, std::string>>{{"90", "Bob's.txt"}}));
  EXPECT_FALSE(record.Kept(kBob, "11"));
  EXPECT_EQ(record.RootOf(kAlice, "Projects"), "10");
  EXPECT_EQ(record.RootOf(kBob, "Projects"), "");
}

TEST(ListedFolders, TheCleanUpLeavesTheRecordAndClearingTheCacheEmptiesIt) {
  const std::string root = tarvik_test::TestDir("listed-folders-cache") + "/cache";
  ASSERT_TRUE(TCacheFolder(root).Prepare());
  auto record = TListedFolders::In(root);
  ASSERT_TRUE(record);
  const std::string file = root + "/" + kListedFoldersName;
  auto keep = [&] {
    record->Keep(kAlice, "10", {Item("11", "Sub", fkFolder)});
    record->KeepRoot(kAlice, "Projects", "10");
    record->Flush();
  };
  keep();
  std::ofstream(root + "/old copy.txt") << "copy";
  const std::time_t later = std::time(nullptr) + 10 * 24 * 3600;

  // The clean-up of old copies: the record is no copy, and the program has it open.
  const auto deleted = CleanCacheFolder(root, 1, later, false);
  EXPECT_EQ(deleted, std::vector<std::string>{root + "/old copy.txt"}) << "the clean-up did not run as expected";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(TListedFolders(file).Kept(kAlice, "10"));

  // The end of a session that deletes the cache, and Clear: the copies go, and the record
  // forgets every folder (its file stays, open in the program, and takes new listings).
  struct TCase {
    const char* Name;
    std::function<bool()> Empty;
  };
  const TCase cases[] = {
      {"session end", [&] { return DeleteCacheFolder(root, false); }},
      {"Clear", [&] { return CacheClear({}, root, false, true, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    keep();
    std::ofstream(root + "/a copy.txt") << "copy";
    EXPECT_TRUE(c.Empty());
    EXPECT_FALSE(fs::exists(root + "/a copy.txt"));
    EXPECT_TRUE(fs::exists(file));
    TListedFolders reopened(file);
    EXPECT_FALSE(reopened.Kept(kAlice, "10"));
    EXPECT_EQ(reopened.RootOf(kAlice, "Projects"), "");
    record->Keep(kAlice, "12", {});
    record->Flush();
    EXPECT_TRUE(TListedFolders(file).Kept(kAlice, "12"));
  }
}
