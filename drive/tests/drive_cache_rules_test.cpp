// Rules of the cache on a real mount: the programs whose close of a changed file hands it
// over at once, and a folder of the user's own chosen as the cache, which never becomes
// the cache's (so nothing of the user's is ever cleared or cleaned up there).
#include "drive/drive_cache.h"
#include "drive_content_fixture.h"

#include "platform/tests/process_test_support.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using drive_test::DriveContentTest;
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

// A folder that holds files of its own never receives the cache's marker, though the drive
// keeps its copies there: Clear, the clean-up and the end of the session leave it alone.
TEST_F(DriveCacheRulesTest, AFolderOfTheUsersOwnNeverBecomesTheCache) {
  const std::string own = tarvik_test::TestDir("my documents");
  ASSERT_TRUE(WriteFile(own + "/precious.txt", "mine"));
  options->CacheFolder = own;
  svc->files().create_file(alice.id, 0, "remote.txt", "remote");
  auto& s = MountRecording("S:");
  EXPECT_EQ(ReadFile(s.MountFolder() + "/remote.txt"), "remote");
  EXPECT_EQ(LocalContent(own + "/remote.txt"), "remote");
  EXPECT_FALSE(fs::exists(own + "/" + kCacheMarkerName));

  EXPECT_TRUE(CacheClear({&s}, own, false, true, false));
  EXPECT_TRUE(CleanCacheFolder(own, 1, std::time(nullptr) + 365 * 24 * 3600, false).empty());
  EXPECT_FALSE(DeleteCacheFolder(own, false));
  EXPECT_EQ(LocalContent(own + "/precious.txt"), "mine");
  EXPECT_FALSE(fs::exists(own + "/" + kCacheMarkerName));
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
