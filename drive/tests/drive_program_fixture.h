// The real Velmo.Drive (and, where a test installs it, Velmo.Drive.Uploader) started as
// processes against the test service: alice's folder "Projects" with "Plan.md", mounted as
// drive P: under the test's own root; the programs are run from copies in a folder of the
// test, so that the ones it started can be told apart.
#pragma once

#include "client/qxutils.h"
#include "client/tests/tarvik_test_support.h"
#include "client/velmoapps_common.h"
#include "drive/tests/mount_test_support.h"
#include "platform/processes.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>

namespace drive_test {

class DriveProgramTest : public ::testing::Test {
 protected:
  // Used in milliseconds for QProcess::waitForStarted and each waitForFinished; 60000 ms is one
  // minute per wait.
  static constexpr int kPatienceMs = 60000;

  void SetUp() override {
    namespace fs = std::filesystem;
    // GTEST_SKIP leaves SetUp before svc and mount are set, so TearDown finds no drive and an
    // empty mount path and does nothing.
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    testservice::ServiceOptions options;
    options.data_dir = process_test::test_root() + "/service";
    svc = std::make_unique<testservice::TestService>(options);
    std::string error;
    ASSERT_TRUE(svc->start(&error)) << error;
    alice = svc->users().add_user("alice", "pw-alice").id;
    projects = svc->files().create_folder(alice, 0, "Projects");
    planId = svc->files().create_file(alice, projects, "Plan.md", "# Plan\n");

    // The account and the settings are all in place before any StartDrive, and Install copies the
    // program beforehand too.
    tarvik_test::SaveAccount(svc->address(), "alice", "pw-alice");
    const auto HKCU = platform::Registry::CurrentUser;
    const std::string root = process_test::test_root() + "/drives";
    const std::string key = "Software\\Tarvik\\Velmo Drive\\";
    cache = process_test::test_root() + "/cache";
    RegWriteString(HKCU, key, "MountRoot", root);
    RegWriteString(HKCU, key, "CacheFolder", cache);
    RegWriteString(HKCU, key, "DriveLetter", "P:");
    RegWriteString(HKCU, key, "DriveFolder", "Projects");
    // Derived from the drive letter: with DriveLetter "P:" the mount point is MountRoot + "/P".
    mount = root + "/P";
    folder = process_test::test_root() + "/programs";
    fs::create_directories(folder);
    Install(VELMO_DRIVE_PROGRAM, "Velmo.Drive");
  }

  void TearDown() override {
    StopDrive(false);
    // The upload program started from our folder, should the drive not have closed it.
    for (pid_t pid : Uploaders()) platform::processes::end_process(pid, std::chrono::seconds(5));
    // MNT_DETACH takes the mount out of the namespace even when something still holds it open.
    if (!mount.empty() && !MountInfoOf(mount).empty()) ::umount2(mount.c_str(), MNT_DETACH);
  }

  // The upload programs started from our folder.
  std::vector<pid_t> Uploaders() {
    std::vector<pid_t> found;
    for (pid_t pid : platform::processes::list_by_name("Velmo.Drive.Uploader")) {
      std::error_code ec;
      // On a failed readlink the path is empty, so its parent never equals the non-empty folder;
      // same-named programs run from other copies are left out.
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).parent_path() == folder)
        found.push_back(pid);
    }
    return found;
  }

  void Install(const std::string& From, const std::string& Name) {
    const std::string to = folder + "/" + Name;
    // overwrite_existing lets a test install the same name again over an earlier copy.
    std::filesystem::copy_file(From, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
  }

  // A mount entry alone is not enough: Plan.md, created in the shared folder during SetUp, has to
  // show through the mount too.
  bool Mounted() { return !MountInfoOf(mount).empty() && std::filesystem::exists(mount + "/Plan.md"); }

  // Patience bounds only the wait for the mount; the process start itself gets kPatienceMs.
  void StartDrive(std::chrono::seconds Patience = std::chrono::seconds(90)) {
    drive = std::make_unique<QProcess>();
    drive->setProcessChannelMode(QProcess::ForwardedChannels);
    drive->start(QString::fromStdString(folder + "/Velmo.Drive"), {"/tray"});
    ASSERT_TRUE(drive->waitForStarted(kPatienceMs));
    ASSERT_TRUE(process_test::eventually([&] { return Mounted(); }, Patience)) << "not mounted at " << mount;
  }

  // SIGTERM (in order) or SIGKILL.
  void StopDrive(bool Kill) {
    if (!drive || drive->state() == QProcess::NotRunning) return;
    if (Kill)
      drive->kill();
    else
      drive->terminate();
    // A program that ignores SIGTERM (or is still running a minute after SIGKILL) is killed and
    // given one more wait.
    if (!drive->waitForFinished(kPatienceMs)) {
      drive->kill();
      drive->waitForFinished(kPatienceMs);
    }
    // After a kill the mount is not taken down by the program itself, so it is detached here;
    // after SIGTERM a mount still listed is left for TearDown.
    if (Kill && !MountInfoOf(mount).empty()) ::umount2(mount.c_str(), MNT_DETACH);
  }

  // Only direct children of Projects are searched, and folders are skipped; a failed listing and a
  // missing name both give nullopt.
  std::optional<testservice::Item> ServiceFile(const std::string& Name) {
    auto items = svc->files().children(alice, projects);
    if (!items) return std::nullopt;
    for (const auto& item : *items)
      if (item.name == Name && !item.folder) return item;
    return std::nullopt;
  }

  bool ServiceHolds(const std::string& Name, const std::string& Content) {
    auto item = ServiceFile(Name);
    // Reads the file the service stores for the item's id and compares it whole with Content;
    // false when no such file item exists.
    return item && process_test::read_file(svc->files().content_path(item->id)) == Content;
  }

  std::unique_ptr<testservice::TestService> svc;
  std::unique_ptr<QProcess> drive;
  std::string alice;
  std::int64_t projects = 0, planId = 0;
  std::string mount, folder, cache;
};

}  // namespace drive_test
