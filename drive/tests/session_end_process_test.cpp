// The end of the session for the real Velmo.Drive: the termination signal of a logout
// empties the drive's cache when "Delete cached files when Windows shuts down" is on (or
// the defaults file forces it), keeping the copies whose changes the server has not got.
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/defaults_file_writer.h"
#include "client/tests/tarvik_test_support.h"
#include "client/velmoapps_common.h"
#include "drive/tests/mount_test_support.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;
using process_test::eventually;
using process_test::lines_of;

namespace {

using drive_test::IsMounted;
using drive_test::FilesBelow;

constexpr int patience_ms = 30000;

bool LogHas(const std::string& Tag, const std::string& Text) {
  for (const std::string& line : lines_of(LogsFolder() + "/Velmo.Drive.00." + Tag + ".log"))
    if (line.find(Text) != std::string::npos) return true;
  return false;
}

TEST(DriveSessionEnd, TheTerminationSignalEmptiesTheCacheButKeepsUnsentChanges) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
  testservice::ServiceOptions options;
  options.data_dir = process_test::test_root() + "/service";
  testservice::TestService svc(options);
  std::string error;
  ASSERT_TRUE(svc.start(&error)) << error;
  const auto alice = svc.users().add_user("alice", "pw-alice");
  svc.files().create_file(alice.id, 0, "read.txt", "downloaded");
  svc.files().create_file(alice.id, 0, "edited.txt", "remote");
  tarvik_test::SaveAccount(svc.address(), "alice", "pw-alice");

  const auto HKCU = platform::Registry::CurrentUser;
  const std::string key = "Software\\Tarvik\\Velmo Drive\\";
  struct Case {
    const char* name;
    const char* setting;   // "ClearCacheOnShutdown"
    const char* defaults;  // [Default] of the defaults file; nullptr: none
    bool clears;
  } cases[] = {
      {"the setting", "1", nullptr, true},
      {"forced by the defaults file", "0", "[Default]\r\nDriveCacheClean=1\r\n", true},
      {"off", "0", nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = process_test::test_root() + "/case" + std::to_string(++n);
    const std::string cache = root + "/cache", mount = root + "/drives/S", folder = root + "/program";
    fs::create_directories(folder);
    const std::string program = folder + "/Velmo.Drive";
    fs::copy_file(VELMO_DRIVE_PROGRAM, program, fs::copy_options::overwrite_existing);
    if (c.defaults)
      std::ofstream(folder + "/Velmo.Default.ini", std::ios::binary)
          << tarvik_test::EncryptDefaultsFile(c.defaults, tarvik_test::kBuiltInDefaultsPassphrase);
    RegWriteString(HKCU, key, "MountRoot", root + "/drives");
    RegWriteString(HKCU, key, "CacheFolder", cache);
    RegWriteString(HKCU, key, "ClearCacheOnShutdown", c.setting);
    QProcess drive;
    struct CleanUp {
      QProcess& process;
      std::string mount;
      ~CleanUp() {
        if (process.state() != QProcess::NotRunning) {
          process.kill();
          process.waitForFinished(patience_ms);
        }
        if (IsMounted(mount)) ::umount2(mount.c_str(), MNT_DETACH);
      }
    } cleanUp{drive, mount};
    drive.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    drive.start(QString::fromStdString(program), {"/tray"});
    ASSERT_TRUE(drive.waitForStarted(patience_ms));
    ASSERT_TRUE(eventually([&] { return IsMounted(mount) && fs::exists(mount + "/read.txt"); })) << mount;

    EXPECT_EQ(process_test::read_file(mount + "/read.txt"), "downloaded");
    // A copy nothing holds open (the drive hears of the last close of read.txt only after
    // close(2) returned, and an open copy stays).
    ASSERT_TRUE(fs::exists(cache + "/.velmo-drive-cache"));
    std::ofstream(cache + "/left.txt") << "a copy from an earlier run";
    {
      const int fd = ::open((mount + "/edited.txt").c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "changed here", 12), 12);
      ::close(fd);
    }
    // No upload program beside this copy: the change waits, marked, in the cache.
    char mark[8];
    ASSERT_TRUE(eventually(
        [&] { return ::getxattr((cache + "/edited.txt").c_str(), "user.velmo.changed", mark, sizeof mark) >= 0; }));

    ::kill(static_cast<pid_t>(drive.processId()), SIGTERM);
    ASSERT_TRUE(drive.waitForFinished(patience_ms));
    EXPECT_EQ(drive.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(drive.exitCode(), 0);
    EXPECT_FALSE(IsMounted(mount));

    std::set<std::string> left = FilesBelow(cache);
    left.erase(".velmo-drive-cache");
    left.erase("read.txt");  // gone unless the signal came before the drive heard its close
    const std::set<std::string> expected =
        c.clears ? std::set<std::string>{"edited.txt"} : std::set<std::string>{"edited.txt", "left.txt"};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(process_test::read_file(cache + "/edited.txt"), "changed here");
    EXPECT_EQ(LogHas("cache.clear", cache), c.clears);
  }
}

}  // namespace
