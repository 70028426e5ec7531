// Rules of the cache on a real mount: the programs whose close of a changed file hands it
// over at once, and a folder of the user's own chosen as the cache, which never becomes
// the cache's (so nothing of the user's is ever cleared or cleaned up there).
#include "drive/drive_cache.h"
#include "drive_content_fixture.h"

#include "platform/tests/process_test_support.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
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

}  // namespace
