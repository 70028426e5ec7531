// Rules of the cache on a real mount: the programs whose close of a changed file hands it
// over at once; a folder of the user's own named as the cache, which never becomes the
// cache's (so nothing of the user's is ever overwritten, cleared or cleaned up there);
// and a writer that opens a copy while Clear or the clean-up deletes it.
#include "drive/drive_cache.h"
#include "drive_content_fixture.h"
#include "drive/tests/folder_state.h"

#include "platform/tests/process_test_support.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using drive_test::DriveContentTest;
using drive_test::FolderState;
using drive_test::TRecordingDrive;

class DriveCacheRulesTest : public DriveContentTest {};

// A copy of dd under another name: the drive knows a program by its executable's name.
std::string ProgramNamed(const std::string& Name) {
  const std::string folder = tarvik_test::TestDir("programs-" + Name);
  const std::string copy = folder + "/" + Name;
  fs::copy_file("/bin/dd", copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all);
  return copy;
}

bool HandedOver(TRecordingDrive& Drive, const std::string& Process) {
  for (const auto& upload : Drive.Uploads())
    if (upload.Process == Process) return true;
  return false;
}

// Viewers and virus scanners keep a file open while another program writes it: their close
// of the changed file hands it over at once, with the other handle still open.
TEST_F(DriveCacheRulesTest, AViewersCloseOfAChangedFileHandsItOverWhileAnotherHandleStaysOpen) {
  svc->files().create_file(alice.id, 0, "doc.txt", "0123456789");
  auto& s = MountRecording("S:");
  const std::string doc = s.MountFolder() + "/doc.txt";
  const std::string patch = tarvik_test::TestDir("patch") + "/patch";
  ASSERT_TRUE(WriteFile(patch, "AB"));

  struct Case {
    const char* program;
    bool atOnce;
  } cases[] = {{"evince", true}, {"okular", true}, {"atril", true}, {"acrobat.exe", true}, {"dd", false}};
  for (const auto& c : cases) {
    const int held = ::open(doc.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    char byte;
    ASSERT_EQ(::read(held, &byte, 1), 1);
    const std::string program = ProgramNamed(c.program);
    EXPECT_EQ(Run("'" + program + "' if='" + patch + "' of='" + doc + "' conv=notrunc status=none && echo ok"),
              "ok\n")
        << c.program;
    if (c.atOnce) {
      EXPECT_TRUE(process_test::eventually([&] { return HandedOver(s, c.program); })) << c.program;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(HandedOver(s, c.program)) << c.program << " hands over at the last close only";
    }
    ::close(held);
  }
}

// A folder that holds files of its own is never the cache, whatever put its name in the
// drive's settings: nothing the drive does leaves a copy there, renames a part file or a
// changed copy over a file there, or deletes one; a read that needs a download fails and
// says why.
TEST_F(DriveCacheRulesTest, AFolderOfTheUsersOwnIsNeverUsedForCopies) {
  const std::string own = tarvik_test::TestDir("my documents");
  ASSERT_TRUE(WriteFile(own + "/remote.txt", "mine, not the server's"));
  ASSERT_TRUE(WriteFile(own + "/notes.txt", "my notes"));
  fs::create_directories(own + "/docs");
  ASSERT_TRUE(WriteFile(own + "/docs/inner.txt", "inner, mine"));
  // Older than the server's files: a copy there would be out of date, so a read downloads.
  for (const char* name : {"remote.txt", "docs/inner.txt"}) {
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (own + "/" + name).c_str(), old, 0), 0);
  }
  const auto before = FolderState(own);
  options->CacheFolder = own;
  svc->files().create_file(alice.id, 0, "remote.txt", "remote");
  const std::int64_t docs = svc->files().create_folder(alice.id, 0, "docs");
  svc->files().create_file(alice.id, docs, "inner.txt", "remote inner");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();

  int error = 0;
  EXPECT_EQ(ReadFile(m + "/remote.txt", &error), std::nullopt);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(ReadFile(m + "/docs/inner.txt"), std::nullopt);
  bool told = false;
  for (const auto& [text, kind] : Notes())
    told = told || (kind == neDownloadError && text.find(NotTheCacheText(own)) != std::string::npos);
  EXPECT_TRUE(told) << "the failed download says why";
  EXPECT_FALSE(WriteFile(m + "/notes.txt", "a new file on the drive"));
  EXPECT_TRUE(CacheClear({&s}, own, false, true, false));
  EXPECT_TRUE(CleanCacheFolder(own, 1, std::time(nullptr) + 365 * 24 * 3600, false).empty());
  EXPECT_FALSE(DeleteCacheFolder(own, false));
  EXPECT_EQ(FolderState(own), before);

  // Changed copies of the real cache do not move there when it is named the new cache.
  const std::string cache = tarvik_test::TestDir("the real cache");
  ASSERT_TRUE(TCacheFolder(cache).Prepare());
  ASSERT_TRUE(WriteFile(cache + "/remote.txt", "a changed copy"));
  const int fd = ::open((cache + "/remote.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MarkCacheFileChanged(fd, cache + "/remote.txt");
  ::close(fd);
  EXPECT_TRUE(MoveChangedCopies(cache, own, {}, false).empty());
  EXPECT_EQ(FolderState(own), before);
  EXPECT_EQ(LocalContent(cache + "/remote.txt"), "a changed copy");
}

// Clear, the clean-up and the session-end removal each check a copy and delete it while a
// program opens the same file on the drive to write it, or makes a new file of the same
// name over a stale copy: the check and the deletion are one step against the writer's
// open, so its bytes land in a copy that stays (the remote content downloaded again around
// them), never in one deleted under it. The writer starts between the check and the
// deletion, and the deletion goes on once the writer waits for the copy (or, were it not
// held back, has written).
TEST_F(DriveCacheRulesTest, AWriterThatOpensACopyWhileItIsDeletedKeepsItsBytes) {
  struct Case {
    const char* name;
    bool made;  // a new file over a stale copy, not a write into the server's file
    std::function<void(TDrive&, const std::string&)> remove;
  } cases[] = {
      {"clear.txt", false, [](TDrive& s, const std::string& cache) { CacheClear({&s}, cache, false, true, false); }},
      {"cleanup.txt", false,
       [](TDrive&, const std::string& cache) { CleanCacheFolder(cache, 1, std::time(nullptr) + 10 * 3600, false); }},
      {"end.txt", false, [](TDrive&, const std::string& cache) { DeleteCacheFolder(cache, false); }},
      {"made.txt", true, [](TDrive& s, const std::string& cache) { CacheClear({&s}, cache, false, true, false); }},
  };
  for (const auto& c : cases)
    if (!c.made) svc->files().create_file(alice.id, 0, c.name, "0123456789");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();

  for (const auto& c : cases) {
    const std::string copy = cacheFolder + "/" + c.name, file = m + "/" + c.name;
    if (c.made) {
      ASSERT_TRUE(WriteFile(copy, "a stale copy")) << c.name;
    } else {
      ASSERT_EQ(ReadFile(file), "0123456789") << c.name;
      ASSERT_TRUE(Eventually([&] { return !IsCacheFileOpen(copy); })) << c.name;
    }
    const std::string expected = c.made ? "AB" : "AB23456789";

    std::mutex lock;  // guards the three below
    std::condition_variable changed;
    bool waiting = false, written = false;
    std::thread writer;
    SetCachePlaceLockWaitHook([&] {
      std::lock_guard guard(lock);
      waiting = true;
      changed.notify_all();
    });
    SetCacheDeletingHook([&](const std::string& path) {
      if (path != copy || writer.joinable()) return;
      writer = std::thread([&] {
        const int fd = ::open(file.c_str(), c.made ? O_WRONLY | O_CREAT | O_EXCL : O_WRONLY, 0644);
        EXPECT_GE(fd, 0) << c.name;
        if (fd >= 0) {
          EXPECT_EQ(::pwrite(fd, "AB", 2, 0), 2) << c.name;
          ::close(fd);
        }
        std::lock_guard guard(lock);
        written = true;
        changed.notify_all();
      });
      std::unique_lock guard(lock);
      changed.wait_for(guard, std::chrono::seconds(60), [&] { return waiting || written; });
    });
    c.remove(s, cacheFolder);
    SetCacheDeletingHook({});
    ASSERT_TRUE(writer.joinable()) << c.name << ": the copy was not up for deletion";
    writer.join();
    SetCachePlaceLockWaitHook({});

    EXPECT_EQ(LocalContent(copy), expected) << c.name;
    EXPECT_TRUE(IsCacheFileChanged(copy)) << c.name;
    EXPECT_EQ(ReadFile(file), expected) << c.name;
  }
}

// A new cache folder on another file system: each changed copy is copied, flushed and
// renamed into place with its time and mark before the old one goes; what must stay, stays.
TEST(CacheFolderChange, ChangedCopiesMoveToAnotherFileSystemWithTheirMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a tmpfs)";
  const std::string from = tarvik_test::TestDir("old cache"), to = tarvik_test::TestDir("new cache");
  ASSERT_EQ(::mount("tmpfs", to.c_str(), "tmpfs", 0, "size=4m"), 0);
  struct Unmount {
    std::string folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{to};
  ASSERT_TRUE(TCacheFolder(to).Prepare()) << "the new folder is a cache already";

  auto make = [&](const std::string& root, const std::string& relative, const std::string& text, bool changed) {
    fs::create_directories(fs::path(root + "/" + relative).parent_path());
    const int fd = ::open((root + "/" + relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ::futimens(fd, times);
    if (changed) MarkCacheFileChanged(fd, root + "/" + relative);
    ::close(fd);
  };
  make(from, "docs/edited.txt", "changed here", true);
  make(from, "plain.txt", "on the server", false);
  make(from, "taken.txt", "the uploader has it", true);
  make(from, "both.txt", "old change", true);
  make(to, "both.txt", "new change", true);
  const std::string big(5 << 20, 'x');  // more than the new file system holds
  make(from, "big.bin", big, true);

  const auto moved = MoveChangedCopies(from, to, [&](const std::string& copy) { return copy == from + "/taken.txt"; },
                                       false);
  EXPECT_EQ(moved, std::vector<std::string>{from + "/docs/edited.txt"});

  struct Case {
    const char* copy;
    const char* oldContent;  // nullptr: gone from the old folder
    const char* newContent;  // nullptr: not in the new folder
  } cases[] = {
      {"docs/edited.txt", nullptr, "changed here"},
      {"plain.txt", "on the server", nullptr},
      {"taken.txt", "the uploader has it", nullptr},
      {"both.txt", "old change", "new change"},
      {"big.bin", big.c_str(), nullptr},
  };
  for (const auto& c : cases) {
    const std::string before = from + "/" + c.copy, after = to + "/" + c.copy;
    EXPECT_EQ(fs::exists(before), c.oldContent != nullptr) << c.copy;
    if (c.oldContent) {
      EXPECT_EQ(process_test::read_file(before), c.oldContent) << c.copy;
    }
    EXPECT_EQ(fs::exists(after), c.newContent != nullptr) << c.copy;
    if (c.newContent) {
      EXPECT_EQ(process_test::read_file(after), c.newContent) << c.copy;
      EXPECT_TRUE(IsCacheFileChanged(after)) << c.copy;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((to + "/docs/edited.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000) << "the copy keeps its time";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::recursive_directory_iterator(to))
    EXPECT_EQ(entry.path().filename().string().rfind(".~velmo-move-", 0), std::string::npos) << "no scratch file";
}

}  // namespace

// The cache's root stays open between calls; a root deleted and made again, or one that
// lost its marker, is looked at again: copies go to the folder at the root's path, and a
// folder without the marker takes none.
TEST(CacheFolderRoot, ARootMadeAgainOrWithoutItsMarkerIsLookedAtAgain) {
  const std::string root = tarvik_test::TestDir("kept cache root");
  const TCacheFolder cache(root);
  const auto write = [&](const std::string& relative) {
    if (!cache.MakeParentFolders(relative)) return false;
    const int fd = cache.Open(relative, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  ASSERT_TRUE(cache.Prepare());
  ASSERT_TRUE(write("docs/first.txt"));

  fs::remove_all(root);
  ASSERT_TRUE(write("docs/second.txt")) << "the root is made again with its marker";
  EXPECT_TRUE(fs::exists(root + "/docs/second.txt"));
  EXPECT_TRUE(fs::exists(root + "/" + kCacheMarkerName));
  EXPECT_TRUE(cache.Exists("docs/second.txt"));
  ASSERT_TRUE(cache.Move("docs/second.txt", "other/moved.txt"));
  EXPECT_TRUE(fs::exists(root + "/other/moved.txt"));

  // The same folder name, now a folder of the user's: nothing is written there.
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root + "/mine.txt") << "the user's";
  errno = 0;
  EXPECT_FALSE(write("docs/third.txt"));
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(fs::exists(root + "/docs"));
  // Nor is a file of the user's handed out to be read or written.
  for (int flags : {O_RDONLY, O_RDWR}) {
    errno = 0;
    const int fd = cache.Open("mine.txt", flags);
    EXPECT_EQ(fd, -1) << flags;
    EXPECT_EQ(errno, EPERM) << flags;
    if (fd >= 0) ::close(fd);
  }
}
