// Server items into nodes: the merge of a listing into a folder and the taking of one
// item into a node, without a mount.
#include "drive/drive.h"

#include "client/qxutils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

TItemInfo Item(const std::string& id, const std::string& name, TCloudItemType kind = fkFile,
               const std::string& size = "10", const std::string& written = "2024-01-02 03:04:05") {
  TItemInfo item;
  item.Id = id;
  item.Name = name;
  item.Kind = kind;
  item.Size = size;
  item.LastWriteTime = written;
  item.CreationTime = "2023-01-01 00:00:00";
  item.LastAccessTime = written;
  return item;
}

std::string Today() {
  TDateTimeParts p;
  DecodeDateTime(Now(), p);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", p.year, p.month, p.day);
  return text;
}

class MergeTest : public ::testing::Test {
 protected:
  TCloudFilePtr Child(const std::string& name) {
    TCloudFilePtr node;
    folder->GetItemByName(name, node);
    return node;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& c : folder->Children()) out.push_back(c->Name());
    std::sort(out.begin(), out.end());
    return out;
  }

  TDrive drive{"S:", "", ""};
  TCloudFilePtr folder = TCloudFile::Create("docs", true);
};

TEST_F(MergeTest, NewItemsBecomeNodesAndLockFilesAndBadNamesDoNot) {
  drive.MergeFolderListing(folder,
                           {Item("1", "a.txt"), Item("2", "Sub", fkFolder), Item("3", "~$a.txt"),
                            Item("4", ".~lock.a.txt#"), Item("5", ".."), Item("6", "x/y"), Item("7", "")},
                           false);
  // "x/y" shows with a look-alike slash.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Sub", "a.txt", "x\xEF\xBC\x8F" "y"}));
  auto sub = Child("sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->IsFolder());
  EXPECT_EQ(sub->FileAttributes(), 0x2010u);
  auto a = Child("a.txt");
  EXPECT_EQ(a->Id(), "1");
  EXPECT_EQ(a->Size(), 10);
  EXPECT_EQ(a->AllocationSize(), 10);
  EXPECT_GT(a->TimeLoaded, 0);
}

TEST_F(MergeTest, RemovalKeepsLocalItemsPendingRenamesAndDatedCopies) {
  drive.MergeFolderListing(folder, {Item("1", "gone.txt"), Item("2", "Budget.xlsx"), Item("3", "Old.docx"),
                                    Item("4", "renamed.txt")},
                           false);
  auto local = TCloudFile::Create("local.txt", false);  // created here, not uploaded
  folder->Add(local);
  auto pending = Child("old.docx");
  pending->SetPreviousName("Old.docx");
  pending->Rename("New.docx");  // renamed here, the server does not know yet

  drive.MergeFolderListing(folder,
                           {Item("2", "Budget_" + Today() + "_12-30-45.xlsx"), Item("3", "Old.docx"),
                            Item("4", "Other.txt")},
                           false);
  // gone.txt left the server; renamed.txt is now Other.txt; the rest stay as they are.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Budget.xlsx", "New.docx", "Other.txt", "local.txt"}));
  EXPECT_EQ(folder->Count(), 4u);
  EXPECT_EQ(Child("new.docx"), pending);
  EXPECT_EQ(Child("other.txt")->Id(), "4");
  EXPECT_EQ(Child("budget.xlsx")->Id(), "2");
}

// A listing asked for before a change on the drive (an upload's report giving a new file
// its id, a rename or a move into the folder) does not know of it yet: the change stays,
// neither taken out nor given the old name back, and no second node takes the id.
TEST_F(MergeTest, AListingOlderThanAChangeOnTheDriveLeavesTheChange) {
  drive.MergeFolderListing(folder, {Item("1", "kept.txt"), Item("2", "before.txt"), Item("3", "gone.txt")}, false);
  auto uploaded = TCloudFile::Create("new.txt", false);  // made here, its upload runs
  folder->Add(uploaded);
  auto listedBefore = [](std::initializer_list<TItemInfo> Items) {
    TListedItems listed;
    for (const auto& item : Items) listed.push_back(TListedItem::From(item));
    return listed;
  };
  // The listing is asked for now; the server answers as it was then.
  const std::uint64_t since = TCloudFile::TreeStamp();
  uploaded->SetId("9");                           // the upload's report
  Child("before.txt")->Rename("after.txt");       // renamed on the drive and the server
  auto moved = TCloudFile::Create("moved.txt", false);  // moved in from another folder
  moved->SetId("5");
  folder->Add(moved);
  Child("kept.txt")->SetSize(99);  // the report of a new upload of it
  Child("kept.txt")->Touch();

  drive.MergeFolderListing(folder, listedBefore({Item("1", "kept.txt"), Item("2", "before.txt")}), false, since);
  EXPECT_EQ(Names(), (std::vector<std::string>{"after.txt", "kept.txt", "moved.txt", "new.txt"}))
      << "gone.txt left the server; the three changes stay as the drive made them";
  EXPECT_EQ(Child("new.txt")->Id(), "9");
  EXPECT_EQ(Child("after.txt")->Id(), "2");
  EXPECT_EQ(Child("kept.txt")->Size(), 99) << "the older listing's size would make the copy look out of date";

  // A listing asked for after the changes takes the server's word again.
  drive.MergeFolderListing(folder, listedBefore({Item("1", "kept.txt"), Item("2", "after.txt")}), false,
                           TCloudFile::TreeStamp());
  EXPECT_EQ(Names(), (std::vector<std::string>{"after.txt", "kept.txt"})) << "the server has neither 5 nor 9";
}

TEST_F(MergeTest, ADatedCopyOfAnotherDayRenamesTheNode) {
  drive.MergeFolderListing(folder, {Item("2", "Budget.xlsx")}, false);
  drive.MergeFolderListing(folder, {Item("2", "Budget_2001-01-01_12-30-45.xlsx")}, false);
  EXPECT_EQ(Names(), std::vector<std::string>{"Budget_2001-01-01_12-30-45.xlsx"});
}

TEST_F(MergeTest, AFileThatBecameAFolderGetsAFolderNode) {
  drive.MergeFolderListing(folder, {Item("1", "thing")}, false);
  drive.MergeFolderListing(folder, {Item("1", "thing", fkFolder)}, false);
  auto node = Child("thing");
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->IsFolder());
  EXPECT_EQ(node->FileAttributes(), 0x2010u);
}

TEST(AssignItemInfo, AnOlderServerTimeKeepsTheLocalSize) {
  TDrive drive("S:", "", "");
  auto node = TCloudFile::Create("a.txt", false);
  drive.AssignItemInfo(*node, Item("1", "a.txt", fkFile, "100", "2024-01-02 03:04:05"));
  EXPECT_EQ(node->Size(), 100);
  node->SetSize(500);
  node->SetLastWriteTime(ParseServerDateTime("2024-06-01 00:00:00"));  // written here later
  drive.AssignItemInfo(*node, Item("1", "a.txt", fkFile, "100", "2024-01-02 03:04:05"));
  EXPECT_EQ(node->Size(), 500);
  drive.AssignItemInfo(*node, Item("1", "a.txt", fkFile, "42", "2024-06-01 00:00:00"));  // equal: taken
  EXPECT_EQ(node->Size(), 42);
  EXPECT_EQ(node->AllocationSize(), 42);
  drive.AssignItemInfo(*node, Item("1", "a.txt", fkFile, "junk", "2024-07-01 00:00:00"));
  EXPECT_EQ(node->Size(), 0);
}

TEST(AssignItemInfo, FlagsBecomeAttributes) {
  TDrive drive("S:", "", "");
  struct Case {
    bool readOnly, locked;
    uint32_t attributes;
  } cases[] = {
      {false, false, 0x2000 | 0x1000},
      {true, false, 0x2000 | 0x1000 | 0x1},
      {true, true, 0x2000 | 0x1000 | 0x1 | 0x100},
      {false, true, 0x2000 | 0x1000},  // locked by the user itself: writable
  };
  for (const auto& c : cases) {
    auto node = TCloudFile::Create("a.txt", false);
    node->SetFileAttributes(node->FileAttributes() | 0x1 | 0x100 | 0x4 | 0x20);  // stale bits; system is cut
    auto item = Item("1", "a.txt");
    item.IsReadOnly = c.readOnly;
    item.IsLocked = c.locked;
    drive.AssignItemInfo(*node, item);
    EXPECT_EQ(node->FileAttributes(), c.attributes | 0x20) << c.readOnly << c.locked;
  }
  auto encrypted = TCloudFile::Create("e", false);
  encrypted->SetPassword("secret");
  drive.AssignItemInfo(*encrypted, Item("1", "e"));
  EXPECT_EQ(encrypted->Password(), "");
}

TEST(AssignItemInfo, OverlayBitsFollowTheCacheCopy) {
  auto options = std::make_shared<TDriveOptions>();
  options->ShowOverlayIcons = true;
  options->CacheFolder = ::testing::TempDir() + "/overlay-cache";
  std::filesystem::create_directories(options->CacheFolder);
  TDrive drive("S:", "", "", options);
  auto root = TCloudFile::Create("\\", true);
  auto cached = TCloudFile::Create("cached.txt", false);
  auto plain = TCloudFile::Create("plain.txt", false);
  auto local = TCloudFile::Create("local.txt", false);
  root->Add(cached);
  root->Add(plain);
  root->Add(local);
  drive.AssignItemInfo(*cached, Item("1", "cached.txt"));
  drive.AssignItemInfo(*plain, Item("2", "plain.txt"));
  FILE* f = std::fopen((options->CacheFolder + "/cached.txt").c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  drive.UpdateOverlayState(*cached);
  drive.UpdateOverlayState(*plain);
  drive.UpdateOverlayState(*local);
  EXPECT_EQ(cached->FileAttributes(), 0x2000u | 0x80000);           // pinned, not offline
  EXPECT_EQ(plain->FileAttributes(), 0x2000u | 0x1000 | 0x100000);  // unpinned and offline
  EXPECT_EQ(local->FileAttributes(), 0x2000u);                      // no id: neither
  EXPECT_EQ(drive.GetCacheFileName("\\cached.txt"), options->CacheFolder + "/cached.txt");
}

}  // namespace

// A listing whose pages did not join may lack any item: it adds new items and updates the
// ones it names, but takes no child out, neither for lacking it nor to give its name to
// another item, and leaves a child it names under another name as it is.
TEST_F(MergeTest, AListingThatIsNotWholeAddsAndUpdatesButTakesNothingOut) {
  drive.MergeFolderListing(folder, {Item("1", "a.txt"), Item("2", "b.txt"), Item("3", "c.txt"), Item("4", "thing"),
                                    Item("8", "gone.txt")},
                           false);
  auto partial = [](std::initializer_list<TItemInfo> Items) {
    TListedItems listed;
    for (const auto& item : Items) listed.push_back(TListedItem::From(item));
    return listed;
  };
  const auto server = {Item("1", "a.txt", fkFile, "20"), Item("5", "new.txt"), Item("2", "b2.txt"),
                       Item("6", "c.txt"), Item("7", "thing", fkFolder)};
  drive.MergeFolderListing(folder, partial(server), false, UINT64_MAX, false);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "gone.txt", "new.txt", "thing"}));
  EXPECT_EQ(Child("a.txt")->Size(), 20);
  EXPECT_EQ(Child("new.txt")->Id(), "5");
  EXPECT_EQ(Child("b.txt")->Id(), "2");
  EXPECT_EQ(Child("c.txt")->Id(), "3");
  EXPECT_FALSE(Child("thing")->IsFolder());

  // The same items as a whole listing are the server's word.
  drive.MergeFolderListing(folder, partial(server), false, UINT64_MAX, true);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b2.txt", "c.txt", "new.txt", "thing"}));
  EXPECT_EQ(Child("c.txt")->Id(), "6");
  EXPECT_TRUE(Child("thing")->IsFolder());
}
