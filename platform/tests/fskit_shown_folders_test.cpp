// Folders on screen: listings recorded by the kit, inotify watches read from /proc, on a
// real mount (a folder with the space of "Velmo Drives" in its path).
#include "platform/fskit.h"
#include "platform/fskit_shown_folders.h"

#include "fskit_test_util.h"
#include "memory_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace fskit_test;
using namespace std::chrono_literals;
namespace fskit = platform::fskit;

namespace {

// Each case is one line of an fdinfo file; only lines that begin with "inotify" and carry a hex
// ino field are accepted. The sdev field is a kernel device number with the major above bit 20:
// for example, 0x800011 >> 20 gives major 8, and its low 20 bits give minor 0x11.
TEST(ShownFolders, InotifyLinesOfFdinfo) {
  struct Case {
    const char* line;
    bool ok;
    uint64_t inode;
    dev_t device;
  } cases[] = {
      {"inotify wd:1 ino:2 sdev:2d mask:fce ignored_mask:0 fhandle-bytes:8 fhandle-type:1 f_handle:0200000000000000",
       true, 2, makedev(0, 0x2d)},
      {"inotify wd:3 ino:400000000000abcd sdev:800011 mask:2", true, 0x400000000000abcdULL, makedev(8, 0x11)},
      {"inotify wd:4 ino:1 sdev:1000ff mask:2", true, 1, makedev(1, 0xff)},
      {"pos:\t0", false, 0, 0},
      {"fanotify flags:0 event-flags:0", false, 0, 0},
      {"inotify wd:5 sdev:2d mask:2", false, 0, 0},
      {"inotify wd:5 ino:zz sdev:2d", false, 0, 0},
  };
  // A refused line's outputs are not compared, so the parser may leave them in any state on
  // failure.
  for (const auto& c : cases) {
    uint64_t inode = 0;
    dev_t device = 0;
    EXPECT_EQ(fskit::parse_inotify_line(c.line, inode, device), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(inode, c.inode) << c.line;
    EXPECT_EQ(device, c.device) << c.line;
  }
}

// Starting the fake clock an hour past its zero keeps every window asked here, up to 1 h, from
// reaching before that zero.
TEST(ShownFolders, ListingsAgeOnTheirClockAndIgnoreCase) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The clock lambda reads now by reference, so moving now ages every recorded listing without
  // sleeping.
  fskit::ShownFolders shown(1min, [&] { return now; });
  shown.listed("\\Docs");
  // A path asked in other case still matches the listing recorded as "\Docs".
  EXPECT_TRUE(shown.listed_within("\\docs", 5s));
  EXPECT_FALSE(shown.listed_within("\\Other", 5s));
  // The "\Docs" listing is now 6 s old: outside a 5 s window, inside a 10 s one.
  now += 6s;
  EXPECT_FALSE(shown.listed_within("\\Docs", 5s));
  EXPECT_TRUE(shown.listed_within("\\Docs", 10s));
  shown.listed("\\Sub");
  // "\Sub" was listed 0 s ago and "\Docs" 6 s ago, so a 5 s window holds only "\Sub".
  auto folders = shown.listed_folders(5s);
  EXPECT_EQ(folders, std::vector<std::string>{"\\Sub"});
  shown.clear();
  EXPECT_TRUE(shown.listed_folders(1h).empty());
}

// Mounts a memory provider under VELMO_TEST_ROOT at "Velmo Drives/S". "\Docs" has file index 4242,
// while "\Docs\Sub" is given none.
class ShownFoldersMount : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::getenv("VELMO_TEST_ROOT");
    folder_ = root_ + "/Velmo Drives/S";
    provider_.kit = &kit_;
    provider_.add_folder("\\Docs", 4242);
    provider_.add_folder("\\Docs\\Sub");
    provider_.add_file("\\Docs\\a.txt", "a", 77);
    fskit::MountOptions options;
    options.mount_folder = folder_;
    options.fs_name = "S:;Velmo;anna-S";
    fskit_test::watch_test_mounts();
    kit_.mount(options);
  }
  void TearDown() override { kit_.unmount(); }

  // Reads every entry, so the kit serves a whole listing. The ASSERT returns only from this
  // helper, not from the test.
  static void list(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (::readdir(d)) {
    }
    ::closedir(d);
  }

  std::string root_, folder_;
  MemoryProvider provider_;
  fskit::FileSystem kit_{provider_};
};

// The kit's listing clock is frozen, so only the explicit step of 11 s ages the record.
TEST_F(ShownFoldersMount, AListingThroughTheMountIsRecorded) {
  auto now = std::chrono::steady_clock::now();
  kit_.set_listing_clock([&] { return now; });
  EXPECT_FALSE(kit_.listed_within("\\Docs", 10s));
  list(folder_ + "/Docs");
  EXPECT_TRUE(kit_.listed_within("\\Docs", 10s));
  EXPECT_FALSE(kit_.listed_within("\\Docs\\Sub", 10s)) << "a sub-folder not listed";
  auto folders = kit_.listed_folders(10s);
  EXPECT_NE(std::find(folders.begin(), folders.end(), "\\Docs"), folders.end());
  now += 11s;
  EXPECT_FALSE(kit_.listed_within("\\Docs", 10s));
}

// The inode numbers the kit derives must equal what stat returns. One comes from a file index
// (4242), one is made for a folder without an index, and one is for the root.
TEST_F(ShownFoldersMount, InotifyWatchesOnTheMountAreSeenWithTheInodesTheKernelUses) {
  EXPECT_EQ(fskit::mounted_device(folder_ + "/nothing-mounted-here"), 0u);
  struct stat docs {}, rootStat {}, sub {};
  ASSERT_EQ(::stat((folder_ + "/Docs").c_str(), &docs), 0);
  ASSERT_EQ(::stat((folder_ + "/Docs/Sub").c_str(), &sub), 0);
  ASSERT_EQ(::stat(folder_.c_str(), &rootStat), 0);
  EXPECT_EQ(fskit::mounted_device(folder_), docs.st_dev);

  fskit::FileInfo docsInfo;
  docsInfo.attributes = fskit::kAttributeDirectory;
  docsInfo.file_index = 4242;
  fskit::FileInfo subInfo;
  subInfo.attributes = fskit::kAttributeDirectory;
  EXPECT_EQ(fskit::FileSystem::inode_number("\\Docs", docsInfo), docs.st_ino);
  EXPECT_EQ(fskit::FileSystem::inode_number("\\Docs\\Sub", subInfo), sub.st_ino);
  EXPECT_EQ(fskit::FileSystem::inode_number("\\", fskit::FileInfo{}), rootStat.st_ino);

  EXPECT_FALSE(kit_.watched_inodes().count(docs.st_ino));
  // Watches are placed on the mount's "Docs" and root, plus one on a local folder outside the
  // mount.
  int watcher = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, (folder_ + "/Docs").c_str(), IN_CREATE | IN_DELETE), 0);
  ASSERT_GE(::inotify_add_watch(watcher, folder_.c_str(), IN_CREATE | IN_DELETE), 0);
  // A watch on a local folder with a small inode number is not one of the mount's.
  ASSERT_GE(::inotify_add_watch(watcher, root_.c_str(), IN_CREATE), 0);
  struct stat local {};
  ASSERT_EQ(::stat(root_.c_str(), &local), 0);

  auto watched = kit_.watched_inodes();
  EXPECT_TRUE(watched.count(docs.st_ino));
  EXPECT_TRUE(watched.count(rootStat.st_ino));
  EXPECT_TRUE(fskit::FileSystem::is_watched(watched, "\\", fskit::FileInfo{}));
  EXPECT_TRUE(fskit::FileSystem::is_watched(watched, "\\Docs", docsInfo));
  EXPECT_FALSE(fskit::FileSystem::is_watched(watched, "\\Docs\\Sub", subInfo));
  // A set holding 1 counts the root as watched, but not another path whose info has no file index.
  EXPECT_TRUE(fskit::FileSystem::is_watched({1}, "\\", fskit::FileInfo{})) << "the root before its first getattr";
  EXPECT_FALSE(fskit::FileSystem::is_watched({1}, "\\Docs", subInfo));
  EXPECT_FALSE(watched.count(sub.st_ino));
  // The check is guarded because the local folder's inode number may equal one of the mount's.
  if (local.st_ino != docs.st_ino && local.st_ino != rootStat.st_ino) {
    EXPECT_FALSE(watched.count(local.st_ino));
  }
  ::close(watcher);
  // Closing the inotify descriptor drops its watches, so they leave fdinfo.
  EXPECT_FALSE(kit_.watched_inodes().count(docs.st_ino)) << "the watch went with its descriptor";

  // Once unmounted, no inode is reported as watched.
  kit_.unmount();
  EXPECT_TRUE(kit_.watched_inodes().empty());
}

}  // namespace
