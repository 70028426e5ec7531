// Listings and file information through real system calls on a mounted drive: nested
// folders, paging, freshness, markers, file indexes, names from the server that must not
// appear, and failures.
#include "drive/tests/drive_test_fixture.h"
#include "platform/tests/process_test_support.h"

#include <pugixml.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <functional>
#include <future>
#include <thread>
#include <set>
#include <sys/stat.h>

namespace {

using drive_test::DriveServiceTest;

class DriveListingTest : public DriveServiceTest {
 protected:
  // Lets a test change every folder-listing answer of the service after it is built.
  void EditListings(std::function<void(testservice::FunctionCall&, pugi::xml_node)> edit) {
    auto spec = *svc->functions().find("getFolderContents");
    auto inner = spec.handler;
    spec.handler = [inner, edit](testservice::FunctionCall& call, testservice::Reply& reply) {
      inner(call, reply);
      if (reply.is_xml()) edit(call, reply.root());
    };
    svc->functions().add(spec);
  }

  // The start index of each listing request of a folder.
  std::vector<std::string> PageStarts(int64_t folder) {
    std::vector<std::string> starts;
    for (const auto& e : svc->log().entries_for("getFolderContents"))
      if (!e.arguments.empty() && e.arguments[0] == std::to_string(folder)) starts.push_back(e.arguments[1]);
    return starts;
  }
};

TEST_F(DriveListingTest, NestedFoldersShowSizesTimesAndFileIndexes) {
  if (HasFatalFailure()) return;
  const int64_t a = svc->files().create_folder(alice.id, 0, "a");
  const int64_t b = svc->files().create_folder(alice.id, a, "b");
  const int64_t c = svc->files().create_file(alice.id, b, "c.txt", "hello", "2023-04-05 06:07:08");
  svc->files().create_file(alice.id, a, "d.bin", std::string(70000, 'x'));
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();

  EXPECT_EQ(Run("cd '" + m + "' && find . | sort"), ".\n./a\n./a/b\n./a/b/c.txt\n./a/d.bin\n");
  struct stat st {};
  ASSERT_EQ(::stat((m + "/a/b/c.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(static_cast<int64_t>(st.st_ino), c);
  EXPECT_EQ(st.st_mtim.tv_sec, 1680674828);  // 2023-04-05 06:07:08 UTC
  EXPECT_EQ(Xattr(m + "/a/b/c.txt", "user.velmo.fileindex"), std::to_string(c));
  // Not content indexed and offline, as every file that lives on the server.
  EXPECT_EQ(Xattr(m + "/a/b/c.txt", "user.velmo.attributes"), std::to_string(0x2000 | 0x1000));
  ASSERT_EQ(::stat((m + "/a/d.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 70000);
  ASSERT_EQ(::stat((m + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(static_cast<int64_t>(st.st_ino), b);
  EXPECT_EQ(Xattr(m + "/a/b", "user.velmo.attributes"), std::to_string(0x2010));
  EXPECT_EQ(Run("ls -l '" + m + "/a' | wc -l"), "3\n");  // total line and two entries
  // Case does not matter to the drive's names.
  EXPECT_EQ(::stat((m + "/A/B/C.TXT").c_str(), &st), 0);
  // The content comes through the cache, by any spelling of the name.
  EXPECT_EQ(Run("cat '" + m + "/A/b/C.txt' 2>/dev/null"), "hello");
}

TEST_F(DriveListingTest, ALargeFolderIsFetchedPageByPage) {
  if (HasFatalFailure()) return;
  const int64_t big = svc->files().create_folder(alice.id, 0, "big");
  std::vector<std::string> names;
  for (int i = 0; i < 2500; ++i) names.push_back("item" + std::to_string(i));
  ASSERT_EQ(svc->files().create_folders(alice.id, big, names).size(), 2500u);
  auto& s = MountDrive("S:");
  auto listed = ListNames(s.MountFolder() + "/big");
  EXPECT_EQ(listed.size(), 2500u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
  // Each page after the first begins with the item that ended the page before.
  EXPECT_EQ(PageStarts(big), (std::vector<std::string>{"0", "999", "1998"}));
}

// A listing marks its folder fresh at its first page. A look-up of an item of a later page
// while the drive lists the folder on another thread (the start's hand-over lists the
// folders of changed copies while programs look them up) waits for the listing instead of
// answering that the item is not there.
TEST_F(DriveListingTest, ALookUpDuringAListingOfItsFolderWaitsForItsItems) {
  if (HasFatalFailure()) return;
  const int64_t big = svc->files().create_folder(alice.id, 0, "big");
  std::vector<std::string> names;
  for (int i = 0; i < 1200; ++i) names.push_back("item" + std::to_string(i));
  ASSERT_EQ(svc->files().create_folders(alice.id, big, names).size(), 1200u);
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m), std::vector<std::string>{"big"});
  svc->faults().add("getFolderContents", {testservice::Fault::pass(), testservice::Fault::stall_until_released()});
  TCloudFilePtr folder;
  {
    std::lock_guard lock(s.FTreeLock);
    ASSERT_TRUE(s.FindCloudFile("\\big", folder));
  }
  // The drive's own listing (as the start's hand-over takes it): the kernel's look-ups of
  // the folder do not wait for it, as they wait for a listing the kernel asked for.
  auto listing = std::async(std::launch::async, [&] {
    bool syncing = false;
    return s.RefreshFolder(folder, true, syncing, {});
  });
  ASSERT_TRUE(process_test::eventually([&] { return PageStarts(big).size() == 2; }));

  auto lookUp = std::async(std::launch::async, [&] {
    struct stat st {};
    return ::stat((m + "/big/item999").c_str(), &st) == 0 ? 0 : errno;
  });
  EXPECT_EQ(lookUp.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "answered before the listing ended";
  svc->release_stalls();
  EXPECT_EQ(lookUp.get(), 0);
  EXPECT_TRUE(listing.get());
  EXPECT_EQ(ListNames(m + "/big").size(), 1200u);
  EXPECT_EQ(PageStarts(big).size(), 2u) << "the look-up took the running listing's answer";
}

// The merge of a paged listing may take out only what the whole listing lacks: items of
// the first page and of the last stay, whichever page names them.
TEST_F(DriveListingTest, AStalePagedFolderLosesOnlyWhatNoPageNames) {
  if (HasFatalFailure()) return;
  const int64_t big = svc->files().create_folder(alice.id, 0, "big");
  std::vector<std::string> names;
  for (int i = 0; i < 2500; ++i) names.push_back("item" + std::to_string(10000 + i));
  auto ids = svc->files().create_folders(alice.id, big, names);
  ASSERT_EQ(ids.size(), 2500u);
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m + "/big").size(), 2500u);

  // One item of each page gone, one of the middle page renamed.
  ASSERT_TRUE(svc->files().remove(ids[10]));
  ASSERT_TRUE(svc->files().remove(ids[2400]));
  auto renamed = *svc->files().item(ids[1500]);
  renamed.name = "moved-on";
  ASSERT_TRUE(svc->files().update(renamed));
  clock->Advance(std::chrono::seconds(180));
  auto listed = ListNames(m + "/big");
  EXPECT_EQ(PageStarts(big).size(), 6u);  // listed twice, three pages each

  std::vector<std::string> expected;
  for (size_t i = 0; i < names.size(); ++i)
    if (i != 10 && i != 1500 && i != 2400) expected.push_back(names[i]);
  expected.push_back("moved-on");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  struct stat st {};
  ASSERT_EQ(::stat((m + "/big/moved-on").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_ino), ids[1500]);
}

// A folder that fills or empties while its pages are read moves its items across the
// page positions: the listing never hides an item the server holds, nor shows one gone.
TEST_F(DriveListingTest, AFolderThatChangesBetweenPagesHidesNothing) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    int added;    // items put before every other, once the first page is answered
    int removed;  // items of the first page taken away then
  } cases[] = {{"filled", 5, 0}, {"emptied", 0, 5}};
  std::map<std::string, int64_t> folders;
  std::map<std::string, std::vector<int64_t>> idsOf;
  for (const auto& c : cases) {
    folders[c.name] = svc->files().create_folder(alice.id, 0, c.name);
    std::vector<std::string> names;
    for (int i = 0; i < 2500; ++i) names.push_back("item" + std::to_string(10000 + i));
    idsOf[c.name] = svc->files().create_folders(alice.id, folders[c.name], names);
  }
  std::atomic<bool> changed{false};
  std::string changing;
  std::mutex lock;  // guards changing
  EditListings([&](testservice::FunctionCall& call, pugi::xml_node) {
    std::lock_guard guard(lock);
    for (const auto& c : cases) {
      if (changing != c.name || call.arg(0) != std::to_string(folders[c.name]) || call.arg(1) != "0" ||
          changed.exchange(true))
        continue;
      for (int i = 0; i < c.added; ++i) svc->files().create_folder(alice.id, folders[c.name], "aaa" + std::to_string(i));
      for (int i = 0; i < c.removed; ++i) svc->files().remove(idsOf[c.name][static_cast<std::size_t>(i * 7)]);
    }
  });
  auto& s = MountDrive("S:");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(lock);
      changing = c.name;
      changed = false;
    }
    auto listed = ListNames(s.MountFolder() + "/" + c.name);
    ASSERT_TRUE(changed);
    std::vector<std::string> expected;
    for (const auto& item : svc->files().children(alice.id, folders[c.name]).value_or(std::vector<testservice::Item>{}))
      expected.push_back(item.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
  }
}

// An item taken away on one side of a page's joint and one added on the other leave the
// total as it was, yet move the items across the joint: one before it shows twice or one
// after it slips past. The drive had listed the folder, so an item the listing missed
// would also be taken out of it.
TEST_F(DriveListingTest, AChangeBetweenPagesThatKeepsTheTotalHidesAndRemovesNothing) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    const char* added;  // sorts before or after every item
    int removed;        // position of the item taken away
  } cases[] = {{"removed-before-added-after", "zzz", 7}, {"added-before-removed-after", "aaa", 2100}};
  std::map<std::string, int64_t> folders;
  std::map<std::string, std::vector<int64_t>> idsOf;
  for (const auto& c : cases) {
    folders[c.name] = svc->files().create_folder(alice.id, 0, c.name);
    std::vector<std::string> names;
    for (int i = 0; i < 2500; ++i) names.push_back("item" + std::to_string(10000 + i));
    idsOf[c.name] = svc->files().create_folders(alice.id, folders[c.name], names);
  }
  std::mutex lock;  // guards changing and changed
  std::string changing;
  bool changed = false;
  EditListings([&](testservice::FunctionCall& call, pugi::xml_node) {
    std::lock_guard guard(lock);
    for (const auto& c : cases) {
      if (changing != c.name || changed || call.arg(0) != std::to_string(folders[c.name]) || call.arg(1) != "0")
        continue;
      changed = true;
      svc->files().create_folder(alice.id, folders[c.name], c.added);
      svc->files().remove(idsOf[c.name][static_cast<std::size_t>(c.removed)]);
    }
  });
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  for (const auto& c : cases) ASSERT_EQ(ListNames(m + "/" + c.name).size(), 2500u);
  clock->Advance(std::chrono::seconds(180));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(lock);
      changing = c.name;
      changed = false;
    }
    auto listed = ListNames(m + "/" + c.name);
    {
      std::lock_guard guard(lock);
      ASSERT_TRUE(changed);
    }
    std::vector<std::string> expected;
    for (const auto& item : svc->files().children(alice.id, folders[c.name]).value_or(std::vector<testservice::Item>{}))
      expected.push_back(item.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
  }
}

// A folder that changes with every page cannot be listed whole. Its listing takes no
// child out of the folder the drive had listed: items it missed are still on the server.
// Once the folder holds still, the next listing takes out what is gone.
TEST_F(DriveListingTest, AFolderThatKeepsChangingBetweenPagesLosesNoChildren) {
  if (HasFatalFailure()) return;
  const int64_t folder = svc->files().create_folder(alice.id, 0, "moving");
  std::vector<std::string> names;
  for (int i = 0; i < 2500; ++i) names.push_back("item" + std::to_string(10000 + i));
  auto ids = svc->files().create_folders(alice.id, folder, names);
  ASSERT_EQ(ids.size(), 2500u);
  std::mutex lock;  // guards moving and taken
  bool moving = false;
  std::size_t taken = 0;
  // Two items of the first page go with every later page asked for: the total moves and
  // the items after them slip back across the joint.
  EditListings([&](testservice::FunctionCall& call, pugi::xml_node) {
    std::lock_guard guard(lock);
    if (!moving || call.arg(0) != std::to_string(folder) || call.arg(1) == "0") return;
    for (int i = 0; i < 2; ++i) svc->files().remove(ids[taken++ * 13]);
  });
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m + "/moving").size(), 2500u);

  auto onServer = [&] {
    std::vector<std::string> held;
    for (const auto& item : svc->files().children(alice.id, folder).value_or(std::vector<testservice::Item>{}))
      held.push_back(item.name);
    std::sort(held.begin(), held.end());
    return held;
  };
  {
    std::lock_guard guard(lock);
    moving = true;
  }
  clock->Advance(std::chrono::seconds(180));
  auto listed = ListNames(m + "/moving");
  {
    std::lock_guard guard(lock);
    moving = false;
    ASSERT_GE(taken, 6u) << "the folder was listed again after it moved";
  }
  const auto held = onServer();
  std::vector<std::string> missing;
  std::set_difference(held.begin(), held.end(), listed.begin(), listed.end(), std::back_inserter(missing));
  EXPECT_EQ(missing, std::vector<std::string>{}) << "children the server still holds were taken out";
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names) << "a listing that could not be verified took children out";

  clock->Advance(std::chrono::seconds(180));
  EXPECT_EQ(ListNames(m + "/moving"), held);
}

TEST_F(DriveListingTest, ADuplicateIdOnALaterPageIsLeftOutAndIdsAbove31BitsStayWhole) {
  if (HasFatalFailure()) return;
  const int64_t big = svc->files().create_folder(alice.id, 0, "big");
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) names.push_back("f" + std::to_string(10000 + i));
  auto ids = svc->files().create_folders(alice.id, big, names);
  ASSERT_EQ(ids.size(), 1500u);
  const int64_t root_file = svc->files().create_file(alice.id, 0, "big-id.txt", "x");
  const int64_t shift = int64_t(1) << 32;
  const std::string firstId = std::to_string(ids[0]);
  EditListings([&, firstId](testservice::FunctionCall& call, pugi::xml_node root) {
    bool first = true, repeated = false;
    for (auto item : root.child("filelist").children()) {
      auto id = item.child("fi_id");
      if (std::string(item.child_value("fi_name")) == "big-id.txt")
        id.text().set(std::to_string(std::stoll(id.text().get()) + shift).c_str());
      // The second page names the first page's first id again, on the first item it
      // brings beyond the one it shares with the first page.
      if (call.arg(1) == "999" && !first && !repeated) {
        id.text().set(firstId.c_str());
        repeated = true;
      }
      first = false;
    }
  });
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  auto listed = ListNames(m + "/big");
  EXPECT_EQ(listed.size(), 1499u);  // everything but the item that repeated an id
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "f10000"), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "f11000"), 0);  // the repeat
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "f11001"), 1);

  struct stat st {};
  ASSERT_EQ(::stat((m + "/big-id.txt").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_ino), root_file + shift);
  EXPECT_EQ(Xattr(m + "/big-id.txt", "user.velmo.fileindex"), std::to_string(root_file + shift));
}

TEST_F(DriveListingTest, FreshListingsComeFromMemoryAndStaleOnesFromTheServer) {
  if (HasFatalFailure()) return;
  const int64_t docs = svc->files().create_folder(alice.id, 0, "docs");
  const int64_t old_folder = svc->files().create_folder(alice.id, docs, "old");
  svc->files().create_file(alice.id, docs, "one.txt", "1");
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();

  EXPECT_EQ(ListNames(m + "/docs"), (std::vector<std::string>{"old", "one.txt"}));
  EXPECT_EQ(PageStarts(docs).size(), 1u);
  // Renamed and added on the server: within the refresh period nothing is asked.
  auto item = *svc->files().item(old_folder);
  item.name = "renamed";
  svc->files().update(item);
  svc->files().create_file(alice.id, docs, "two.txt", "2");
  EXPECT_EQ(ListNames(m + "/docs"), (std::vector<std::string>{"old", "one.txt"}));
  struct stat st {};
  EXPECT_NE(::stat((m + "/docs/two.txt").c_str(), &st), 0);  // missing under a fresh folder
  EXPECT_EQ(PageStarts(docs).size(), 1u);

  clock->Advance(std::chrono::seconds(180));
  // A look-up of a missing name under the stale folder refreshes it first.
  EXPECT_EQ(::stat((m + "/docs/two.txt").c_str(), &st), 0);
  EXPECT_EQ(PageStarts(docs).size(), 2u);
  EXPECT_EQ(ListNames(m + "/docs"), (std::vector<std::string>{"one.txt", "renamed", "two.txt"}));
  EXPECT_EQ(PageStarts(docs).size(), 2u);

  clock->Advance(std::chrono::seconds(180));
  EXPECT_EQ(ListNames(m + "/docs"), (std::vector<std::string>{"one.txt", "renamed", "two.txt"}));
  EXPECT_EQ(PageStarts(docs).size(), 3u);
  // The kernel drops the old name when the drive's notice of the rename reaches it, which
  // happens on the notifier's thread after the listing (at the latest when the kernel's
  // own entry time-out passes).
  EXPECT_TRUE(process_test::eventually([&] { return ::stat((m + "/docs/old").c_str(), &st) != 0; },
                                       std::chrono::seconds(10)));
  EXPECT_EQ(::stat((m + "/docs/renamed").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_ino), old_folder);
}

TEST_F(DriveListingTest, ReadOnlyAndLockedFilesCarryTheirMarkers) {
  if (HasFatalFailure()) return;
  auto bob = svc->users().add_user("bob", "pw-bob");
  svc->files().create_file(alice.id, 0, "mine.txt", "m");
  svc->files().create_file(alice.id, 0, "ro-plain.txt", "r");
  const int64_t locked = svc->files().create_file(alice.id, 0, "ro-locked.txt", "l");
  auto item = *svc->files().item(locked);
  item.locker = bob.id;
  svc->files().update(item);
  // The service answers "no write access" for the ro- files.
  EditListings([](testservice::FunctionCall&, pugi::xml_node root) {
    for (auto it : root.child("filelist").children())
      if (std::string(it.child_value("fi_name")).rfind("ro-", 0) == 0) it.child("fi_access").text().set("1");
  });
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  struct Case {
    const char* name;
    unsigned mode;
    uint32_t attributes;
  } cases[] = {
      {"mine.txt", 0644, 0x2000 | 0x1000},
      {"ro-plain.txt", 0444, 0x2000 | 0x1000 | 0x1},
      {"ro-locked.txt", 0444, 0x2000 | 0x1000 | 0x100 | 0x1},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((m + "/" + c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
    EXPECT_EQ(Xattr(m + "/" + c.name, "user.velmo.attributes"), std::to_string(c.attributes)) << c.name;
  }
}

// Names that cannot be names on the drive never appear, nor do others' lock files; names
// with a slash or a backslash appear with look-alikes in their place.
TEST_F(DriveListingTest, HostileAndLockFileNamesFromTheServerNeverAppear) {
  if (HasFatalFailure()) return;
  const int64_t f = svc->files().create_folder(alice.id, 0, "f");
  for (const std::string& name : {std::string(".."), std::string("."), std::string("a/b"), std::string("a\\b"),
                                  std::string(300, 'n'), std::string("~$report.docx"),
                                  std::string(".~lock.report.odt#"), std::string("good.txt")})
    svc->files().create_file(alice.id, f, name, "x");
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  const std::string slash = "a\xEF\xBC\x8F" "b", backslash = "a\xEF\xBC\xBC" "b";
  EXPECT_EQ(ListNames(m + "/f"), (std::vector<std::string>{slash, backslash, "good.txt"}));
  EXPECT_EQ(Run("cd '" + m + "' && find . | LC_ALL=C sort"),
            ".\n./f\n./f/" + slash + "\n./f/" + backslash + "\n./f/good.txt\n");
  struct stat st {};
  EXPECT_NE(::stat((m + "/f/a").c_str(), &st), 0);
  EXPECT_EQ(::stat((m + "/f/..").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_ino), ::stat(m.c_str(), &st) == 0 ? int64_t(st.st_ino) : -1);
  std::lock_guard lock(s.FTreeLock);
  TCloudFilePtr folder;
  ASSERT_TRUE(s.FindCloudFile("\\f", folder));
  EXPECT_EQ(folder->Count(), 3u);
}

TEST_F(DriveListingTest, AFailedListingIsReportedAndEndsEmpty) {
  if (HasFatalFailure()) return;
  const int64_t docs = svc->files().create_folder(alice.id, 0, "docs");
  svc->files().create_file(alice.id, docs, "a.txt", "a");
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m), std::vector<std::string>{"docs"});
  svc->faults().add("getFolderContents", {testservice::Fault::api_error("error", "Folder is gone")});
  EXPECT_EQ(ListNames(m + "/docs"), std::vector<std::string>{});
  auto n = Notes();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back().first, "Could not retrieve folder. Folder is gone");
  EXPECT_EQ(n.back().second, neOtherError);
  // The next listing asks again and shows the folder.
  EXPECT_EQ(ListNames(m + "/docs"), std::vector<std::string>{"a.txt"});
}

TEST_F(DriveListingTest, ALaterPageThatFailsKeepsTheFolderAsItWas) {
  if (HasFatalFailure()) return;
  const int64_t big = svc->files().create_folder(alice.id, 0, "big");
  std::vector<std::string> names;
  for (int i = 0; i < 1200; ++i) names.push_back("n" + std::to_string(i));
  svc->files().create_folders(alice.id, big, names);
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m).size(), 1u);
  svc->faults().add("getFolderContents", {testservice::Fault::pass(), testservice::Fault::api_error("error", "x")});
  EXPECT_EQ(ListNames(m + "/big"), std::vector<std::string>{});  // nothing merged
  EXPECT_EQ(ListNames(m + "/big").size(), 1200u);                  // asked again: whole
}

TEST_F(DriveListingTest, IgnoredNamesAreNeverLookedForOnTheServer) {
  if (HasFatalFailure()) return;
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m), std::vector<std::string>{});
  clock->Advance(std::chrono::seconds(600));  // the root is stale now
  const size_t before = svc->log().entries().size();
  struct stat st {};
  EXPECT_NE(::stat((m + "/desktop.ini").c_str(), &st), 0);
  EXPECT_NE(::stat((m + "/.svn").c_str(), &st), 0);
  EXPECT_NE(::stat((m + "/Anti-Virus").c_str(), &st), 0);
  EXPECT_EQ(svc->log().entries().size(), before);
  EXPECT_NE(::stat((m + "/other.txt").c_str(), &st), 0);  // not ignored: the root is refreshed
  EXPECT_GT(svc->log().entries().size(), before);
}

TEST_F(DriveListingTest, ConcurrentListingsAndLookUpsSeeWholeFolders) {
  if (HasFatalFailure()) return;
  std::vector<int64_t> folders;
  for (int f = 0; f < 3; ++f) {
    folders.push_back(svc->files().create_folder(alice.id, 0, "f" + std::to_string(f)));
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("n" + std::to_string(i));
    svc->files().create_folders(alice.id, folders.back(), names);
  }
  auto& s = MountDrive("S:");
  const std::string m = s.MountFolder();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 15; ++round) {
        const std::string folder = m + "/f" + std::to_string((t + round) % 3);
        if (ListNames(folder).size() != 300) ++bad;
        struct stat st {};
        if (::stat((folder + "/n" + std::to_string(round * 7)).c_str(), &st) != 0) ++bad;
      }
    });
  for (int i = 0; i < 10; ++i) {
    clock->Advance(std::chrono::seconds(200));  // every folder goes stale again and again
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
