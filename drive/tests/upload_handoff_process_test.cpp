// The road of a saved file between real processes: Velmo.Drive mounted on the test
// service starts Velmo.Drive.Uploader, a process writes and closes a file on the mount,
// the upload arrives with the file's content and the drive's node takes the remote id; a
// drive killed before its hand-off hands the change over at its next start; an editor's
// saves go as temporary copies, one after the other, the last one winning.
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"
#include "client/velmoapps_common.h"
#include "platform/processes.h"
#include "drive/tests/mount_test_support.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using process_test::eventually;
using process_test::lines_of;

namespace {

using drive_test::MountInfoOf;
using drive_test::WriteThrough;

constexpr int patience_ms = 60000;
constexpr std::chrono::seconds long_patience{90};

std::string Xattr(const std::string& Path, const char* Name) {
  char value[64];
  const ssize_t n = ::getxattr(Path.c_str(), Name, value, sizeof value);
  return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

class UploadHandoffProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    testservice::ServiceOptions options;
    options.data_dir = process_test::test_root() + "/service";
    svc = std::make_unique<testservice::TestService>(options);
    std::string error;
    ASSERT_TRUE(svc->start(&error)) << error;
    alice = svc->users().add_user("alice", "pw-alice").id;
    projects = svc->files().create_folder(alice, 0, "Projects");
    planId = svc->files().create_file(alice, projects, "Plan.md", "# Plan\n");

    tarvik_test::SaveAccount(svc->address(), "alice", "pw-alice");
    const auto HKCU = platform::Registry::CurrentUser;
    const std::string root = process_test::test_root() + "/drives";
    const std::string key = "Software\\Tarvik\\Velmo Drive\\";
    cache = process_test::test_root() + "/cache";
    RegWriteString(HKCU, key, "MountRoot", root);
    RegWriteString(HKCU, key, "CacheFolder", cache);
    RegWriteString(HKCU, key, "DriveLetter", "P:");
    RegWriteString(HKCU, key, "DriveFolder", "Projects");
    mount = root + "/P";
    folder = process_test::test_root() + "/programs";
    fs::create_directories(folder);
    Install(VELMO_DRIVE_PROGRAM, "Velmo.Drive");
  }

  void TearDown() override {
    StopDrive(false);
    // The upload program started from our folder, should the drive not have closed it.
    for (pid_t pid : platform::processes::list_by_name("Velmo.Drive.Uploader")) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).parent_path() == folder)
        platform::processes::end_process(pid, std::chrono::seconds(5));
    }
    if (!mount.empty() && !MountInfoOf(mount).empty()) ::umount2(mount.c_str(), MNT_DETACH);
  }

  void Install(const std::string& From, const std::string& Name) {
    const std::string to = folder + "/" + Name;
    fs::copy_file(From, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
  }

  bool Mounted() { return !MountInfoOf(mount).empty() && fs::exists(mount + "/Plan.md"); }

  void StartDrive() {
    drive = std::make_unique<QProcess>();
    drive->setProcessChannelMode(QProcess::ForwardedChannels);
    drive->start(QString::fromStdString(folder + "/Velmo.Drive"), {"/tray"});
    ASSERT_TRUE(drive->waitForStarted(patience_ms));
    ASSERT_TRUE(eventually([&] { return Mounted(); }, long_patience)) << "not mounted at " << mount;
  }

  // SIGTERM (in order) or SIGKILL.
  void StopDrive(bool Kill) {
    if (!drive || drive->state() == QProcess::NotRunning) return;
    if (Kill)
      drive->kill();
    else
      drive->terminate();
    if (!drive->waitForFinished(patience_ms)) {
      drive->kill();
      drive->waitForFinished(patience_ms);
    }
    if (Kill && !MountInfoOf(mount).empty()) ::umount2(mount.c_str(), MNT_DETACH);
  }

  std::optional<testservice::Item> ServiceFile(const std::string& Name) {
    auto items = svc->files().children(alice, projects);
    if (!items) return std::nullopt;
    for (const auto& item : *items)
      if (item.name == Name && !item.folder) return item;
    return std::nullopt;
  }

  bool ServiceHolds(const std::string& Name, const std::string& Content) {
    auto item = ServiceFile(Name);
    return item && process_test::read_file(svc->files().content_path(item->id)) == Content;
  }

  std::unique_ptr<testservice::TestService> svc;
  std::unique_ptr<QProcess> drive;
  std::string alice;
  std::int64_t projects = 0, planId = 0;
  std::string mount, folder, cache;
};

}  // namespace

TEST_F(UploadHandoffProcess, AClosedFileReachesTheServiceAndItsNodeTakesTheRemoteId) {
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();

  const std::string content = "minutes of the meeting\n" + std::string(200000, 'x');
  ASSERT_TRUE(WriteThrough(mount + "/Minutes.txt", content));
  ASSERT_TRUE(eventually([&] { return ServiceHolds("Minutes.txt", content); }, long_patience));
  const auto item = ServiceFile("Minutes.txt");
  ASSERT_TRUE(item);
  // The report reached the drive: the file index is the remote id...
  EXPECT_TRUE(eventually([&] { return Xattr(mount + "/Minutes.txt", "user.velmo.fileindex") == std::to_string(item->id); }))
      << Xattr(mount + "/Minutes.txt", "user.velmo.fileindex");
  // ...and the copy lost its "changed" mark once the upload program had it.
  EXPECT_TRUE(eventually([&] { return Xattr(cache + "/Projects/Minutes.txt", "user.velmo.changed").empty(); },
                         long_patience));

  // A file the server knows gets a new version under the same id.
  ASSERT_TRUE(WriteThrough(mount + "/Plan.md", "# Plan\n\n1. Upload on close.\n"));
  EXPECT_TRUE(eventually([&] { return ServiceHolds("Plan.md", "# Plan\n\n1. Upload on close.\n"); }, long_patience));
  EXPECT_EQ(ServiceFile("Plan.md")->id, planId);

  // An editor that keeps its file open saves twice: two temporary copies of one drive
  // path, uploaded one after the other; the later save is what the service keeps.
  const std::string editor = folder + "/soffice.bin";
  fs::copy_file("/bin/cp", editor, fs::copy_options::overwrite_existing);
  ::chmod(editor.c_str(), 0755);
  const std::string first = process_test::test_root() + "/first.ods", second = process_test::test_root() + "/second.ods";
  std::ofstream(first) << "first save " << std::string(300000, '1');
  std::ofstream(second) << "second save " << std::string(300000, '2');
  ASSERT_EQ(QProcess::execute(QString::fromStdString(editor), {QString::fromStdString(first), QString::fromStdString(mount + "/Budget.ods")}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // copies are named by the second
  ASSERT_EQ(QProcess::execute(QString::fromStdString(editor), {QString::fromStdString(second), QString::fromStdString(mount + "/Budget.ods")}), 0);
  EXPECT_TRUE(eventually([&] { return ServiceHolds("Budget.ods", process_test::read_file(second)); }, long_patience));
  // The temporary copies went with their uploads.
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(TempFolder()))
      if (entry.path().filename().string().rfind("Budget_", 0) == 0) return false;
    return true;
  }));

  // Ended in order, the drive asks the upload program to close.
  StopDrive(false);
  EXPECT_TRUE(eventually([&] {
    for (pid_t pid : platform::processes::list_by_name("Velmo.Drive.Uploader")) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).parent_path() == folder) return false;
    }
    return true;
  }));
}

TEST_F(UploadHandoffProcess, AChangeTheKilledDriveHadNotHandedOverGoesAtItsNextStart) {
  // No upload program beside the drive: the hand-off cannot be made.
  StartDrive();
  const std::string content = "written before the kill\n";
  ASSERT_TRUE(WriteThrough(mount + "/Notes.txt", content));
  const std::string log = LogsFolder() + "/Velmo.Drive.00.queue.error.log";
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : lines_of(log))
      if (line.find("Notes.txt - Could not launch the Velmo Drive Uploader application") != std::string::npos)
        return true;
    return false;
  }, long_patience));
  EXPECT_EQ(Xattr(cache + "/Projects/Notes.txt", "user.velmo.changed"), "1");
  StopDrive(true);
  EXPECT_FALSE(ServiceFile("Notes.txt"));

  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  ASSERT_TRUE(eventually([&] { return ServiceHolds("Notes.txt", content); }, long_patience));
  const auto item = ServiceFile("Notes.txt");
  EXPECT_TRUE(eventually([&] { return Xattr(mount + "/Notes.txt", "user.velmo.fileindex") == std::to_string(item->id); }));
  EXPECT_TRUE(eventually([&] { return Xattr(cache + "/Projects/Notes.txt", "user.velmo.changed").empty(); }));
  EXPECT_EQ(process_test::read_file(mount + "/Notes.txt"), content);
}
