// The real Velmo.Drive between processes: a second start hands its request to the first
// and ends, the ".Folder" request deletes a remote folder on the test service, bad command
// lines are refused, "install" hands over to the installer, and a missing driver stops
// the start with its message.
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"
#include "client/velmoapps_common.h"
#include "platform/messages.h"
#include "drive/tests/mount_test_support.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using process_test::eventually;
using process_test::has_line;
using process_test::lines_of;

namespace {

using drive_test::MountInfoOf;

constexpr int patience_ms = 30000;

// A copy of the program as Folder/Velmo.Drive: its folder is where it looks for the
// installer, the driver package and the defaults file.
std::string InstallProgram(const std::string& Name) {
  const std::string folder = process_test::test_root() + "/" + Name;
  fs::create_directories(folder);
  const std::string copy = folder + "/Velmo.Drive";
  fs::copy_file(VELMO_DRIVE_PROGRAM, copy, fs::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

std::string Log(const std::string& Tag) { return LogsFolder() + "/Velmo.Drive.00." + Tag + ".log"; }

bool LogHas(const std::string& Tag, const std::string& Text) {
  for (const std::string& line : lines_of(Log(Tag)))
    if (line.find(Text) != std::string::npos) return true;
  return false;
}

struct Result {
  int code = -1;
  std::string err;
};

Result RunProgram(const std::string& Program, const QStringList& Args) {
  QProcess p;
  p.start(QString::fromStdString(Program), Args);
  Result r;
  if (!p.waitForFinished(patience_ms)) {
    p.kill();
    p.waitForFinished();
    r.err = "(did not end)";
    return r;
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.err = p.readAllStandardError().toStdString();
  return r;
}

// Reads the program's standard error until it holds Text (a message box the program then
// waits on: nobody answers it here), then ends the program.
std::string StderrUntil(QProcess& P, const std::string& Text) {
  std::string err;
  eventually([&] {
    P.waitForReadyRead(50);
    err += P.readAllStandardError().toStdString();
    return err.find(Text) != std::string::npos || P.state() == QProcess::NotRunning;
  });
  P.kill();
  P.waitForFinished(patience_ms);
  for (char& c : err)
    if (c == '\r') c = '|';
  return err;
}

class FirstInstance {
 public:
  explicit FirstInstance(const std::string& Program) {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QString::fromStdString(Program), {"/tray"});
    started = process.waitForStarted(patience_ms) && eventually([] { return LogHas("started", "Started "); });
  }
  // Ended in order (SIGTERM), so that a drive it mounted is unmounted; killed only when
  // it does not end.
  ~FirstInstance() {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(patience_ms)) {
      process.kill();
      process.waitForFinished(patience_ms);
    }
  }
  QProcess process;
  bool started = false;
};

// Unmounts what a failed test left at Folder (a killed program's mount).
struct MountCleanUp {
  std::string folder;
  ~MountCleanUp() {
    if (!MountInfoOf(folder).empty()) ::umount2(folder.c_str(), MNT_DETACH);
  }
};

std::set<std::string> Names(const std::string& Folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(DriveProgram, ASecondStartHandsItsRequestToTheFirstAndEnds) {
  const std::string program = InstallProgram("program");
  FirstInstance first(program);
  ASSERT_TRUE(first.started);

  std::vector<std::string> heard;
  platform::messages::Window listener("DriveProgramTestListener");
  listener.on_message([&heard](unsigned message, platform::messages::WParam, platform::messages::LParam) {
    const std::string name = platform::messages::message_name(message);
    if (name.rfind("Velmo.Drive.", 0) == 0) heard.push_back(name);
  });

  auto r = RunProgram(program, {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([] { return LogHas("messages", "Received Velmo.Drive.Show"); }));

  r = RunProgram(program, {"-SEARCH"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([] { return LogHas("messages", "Received Velmo.Drive.Search"); }));
  EXPECT_TRUE(eventually([&] { return heard.size() >= 2; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"Velmo.Drive.Show", "Velmo.Drive.Search"}));

  // The tray switch sends nothing; a folder id that is no number is refused before
  // anything is sent.
  r = RunProgram(program, {"/tray"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = RunProgram(program, {"/folder", "12abc"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("folder id"), std::string::npos) << r.err;
  // A switch given twice counts once.
  r = RunProgram(program, {"/search", "/search"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return heard.size() >= 3; }));
  // What the program does not know is left aside, in its log: a launcher's extra
  // argument still shows the running program.
  r = RunProgram(program, {"/mount"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("unknown switch \"/mount\" ignored"), std::string::npos) << r.err;
  EXPECT_TRUE(LogHas("commandline", "unknown switch \"/mount\" ignored"));
  EXPECT_TRUE(eventually([&] { return heard.size() >= 4; }));
  r = RunProgram(program, {"/tmp/report.docx", "/Search"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return heard.size() >= 5; }));
  r = RunProgram(program, {"/tray", "/folder", "12"});
  EXPECT_EQ(r.code, 0) << r.err;  // "folder" must come first: left aside, and the tray start sends nothing
  EXPECT_TRUE(LogHas("commandline", "\"/folder\" ignored"));
  EXPECT_EQ(heard, (std::vector<std::string>{"Velmo.Drive.Show", "Velmo.Drive.Search", "Velmo.Drive.Search",
                                             "Velmo.Drive.Show", "Velmo.Drive.Search"}));

  // SIGTERM ends the first in order, as Exit does.
  ::kill(static_cast<pid_t>(first.process.processId()), SIGTERM);
  ASSERT_TRUE(first.process.waitForFinished(patience_ms));
  EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.process.exitCode(), 0);
  // The lock went with it: the next start is a first start again.
  FirstInstance again(program);
  EXPECT_TRUE(again.started);
}

TEST(DriveProgram, TheFolderRequestDeletesTheRemoteFolder) {
  testservice::ServiceOptions options;
  options.data_dir = process_test::test_root() + "/service";
  testservice::TestService svc(options);
  std::string error;
  ASSERT_TRUE(svc.start(&error)) << error;
  const auto alice = svc.users().add_user("alice", "pw-alice");
  const std::int64_t folder = svc.files().create_folder(alice.id, 0, "Old projects");
  ASSERT_GT(folder, 0);
  tarvik_test::SaveAccount(svc.address(), "alice", "pw-alice");

  const std::string program = InstallProgram("program");
  FirstInstance first(program);
  ASSERT_TRUE(first.started);
  auto r = RunProgram(program, {"/FOLDER", QString::number(folder)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] {
    const auto item = svc.files().item(folder);
    return !item || item->trashed;
  }));
  EXPECT_TRUE(eventually([&] { return LogHas("messages", "Deleted folder " + std::to_string(folder)); }));

  // A folder that does not exist: the failure becomes a notification (the log, headless).
  r = RunProgram(program, {"-folder", "987654"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([] { return LogHas("notify", "Could not delete folder. "); }));
}

TEST(DriveProgram, InstallHandsOverToTheInstaller) {
  const std::string program = InstallProgram("install");
  const std::string folder = fs::path(program).parent_path().string();
  {
    QProcess p;
    p.start(QString::fromStdString(program), {"-INSTALL"});
    const std::string err = StderrUntil(p, "properly.");
    EXPECT_NE(err.find("The required installation files were not found.||" + folder + "/cbfs.cab||" + folder +
                       "/Velmo.Drive.Install||Please install the Velmo Drive properly."),
              std::string::npos)
        << err;
  }
  // An installer that records its arguments.
  const std::string record = folder + "/installer.args";
  {
    std::ofstream script(folder + "/Velmo.Drive.Install");
    script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << record << ".tmp'\nmv '" << record
           << ".tmp' '" << record << "'\n";
  }
  ::chmod((folder + "/Velmo.Drive.Install").c_str(), 0755);
  auto r = RunProgram(program, {"/Uninstall", "/silent", "/third"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(lines_of(record), (std::vector<std::string>{"/Uninstall", "/silent"}));
}

TEST(DriveProgram, AMissingDriverStopsTheStartWithItsMessage) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  const std::string program = InstallProgram("nodriver");
  const std::string folder = fs::path(program).parent_path().string();
  const std::string blocker = folder + "/no-fuse";
  std::ofstream(blocker).flush();
  // In a mount namespace of its own the device is a read-only file: FUSE cannot be opened.
  auto start = [&](QProcess& p) {
    p.start("/usr/bin/unshare",
            {"-m", "sh", "-c",
             "mount --bind \"$1\" /dev/fuse && mount -o remount,bind,ro /dev/fuse && exec \"$2\"", "sh",
             QString::fromStdString(blocker), QString::fromStdString(program)});
  };
  {
    QProcess p;
    start(p);
    const std::string err = StderrUntil(p, "properly.");
    EXPECT_NE(err.find("The file system device driver is not properly installed.||Please install Velmo Drive or "
                       "Velmo Tools properly."),
              std::string::npos)
        << err;
  }
  std::ofstream(folder + "/cbfs.cab") << "package";
  {
    QProcess p;
    start(p);
    const std::string err = StderrUntil(p, "properly.");
    EXPECT_NE(err.find("Would you want to try to fix the Velmo Drive installation?||Otherwise you should install "
                       "Velmo Drive or Velmo Tools properly."),
              std::string::npos)
        << err;
  }
  // Nothing took the single-instance lock meanwhile: a normal start still runs.
  FirstInstance first(program);
  EXPECT_TRUE(first.started);
}

// The program signs in and mounts its configured drive at start, headless; the drive
// answers real system calls; SIGTERM unmounts it; a mount left by a killed program is
// cleared by the next start.
TEST(DriveProgram, MountsItsDriveAtStartAndUnmountsOnTermination) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
  testservice::ServiceOptions options;
  options.data_dir = process_test::test_root() + "/service";
  testservice::TestService svc(options);
  std::string error;
  ASSERT_TRUE(svc.start(&error)) << error;
  const auto alice = svc.users().add_user("alice", "pw-alice");
  const std::int64_t projects = svc.files().create_folder(alice.id, 0, "Projects");
  const std::string plan = "# Plan\n\n1. Ship the drive.\n";
  const std::int64_t planId = svc.files().create_file(alice.id, projects, "Plan.md", plan);
  svc.files().create_folder(alice.id, projects, "2024");
  svc.files().create_file(alice.id, 0, "Elsewhere.txt", "not on this drive");

  tarvik_test::SaveAccount(svc.address(), "alice", "pw-alice");
  const auto HKCU = platform::Registry::CurrentUser;
  const std::string root = process_test::test_root() + "/drives";
  const std::string key = "Software\\Tarvik\\Velmo Drive\\";
  RegWriteString(HKCU, key, "MountRoot", root);
  RegWriteString(HKCU, key, "DriveLetter", "P:");
  RegWriteString(HKCU, key, "DriveLabel", "Work");
  RegWriteString(HKCU, key, "DriveFolder", "Projects");
  const std::string mount = root + "/P";
  MountCleanUp cleanUp{mount};
  const std::string program = InstallProgram("mounting");

  auto mounted = [&] { return !MountInfoOf(mount).empty() && Names(mount).count("Plan.md") == 1; };
  {
    FirstInstance first(program);
    ASSERT_TRUE(first.started);
    ASSERT_TRUE(eventually(mounted)) << "not mounted at " << mount;
    const std::string info = MountInfoOf(mount);
    EXPECT_NE(info.find(" - fuse.VelmoFS P:;Velmo;home-P "), std::string::npos) << info;
    EXPECT_EQ(Names(mount), (std::set<std::string>{"2024", "Plan.md"}));
    struct stat st {};
    ASSERT_EQ(::stat((mount + "/Plan.md").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(plan.size()));
    EXPECT_EQ(st.st_ino, static_cast<ino_t>(planId));
    ASSERT_EQ(::stat((mount + "/2024").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(::stat((mount + "/Elsewhere.txt").c_str(), &st), 0);
    // The running program's log writer writes its lines a moment after them.
    EXPECT_TRUE(eventually([] { return LogHas("mount", "Mounted cloud folder Projects as P: to home-P"); }));

    ::kill(static_cast<pid_t>(first.process.processId()), SIGTERM);
    ASSERT_TRUE(first.process.waitForFinished(patience_ms));
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0);
    EXPECT_EQ(MountInfoOf(mount), "");
  }

  // Killed with -9, the program leaves a mount that nobody answers...
  {
    FirstInstance first(program);
    ASSERT_TRUE(first.started);
    ASSERT_TRUE(eventually(mounted));
    first.process.kill();
    ASSERT_TRUE(first.process.waitForFinished(patience_ms));
  }
  struct stat st {};
  EXPECT_NE(::stat(mount.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);
  // ...which the next start clears before it mounts again.
  {
    FirstInstance first(program);
    ASSERT_TRUE(first.started);
    ASSERT_TRUE(eventually(mounted));
    EXPECT_EQ(Names(mount), (std::set<std::string>{"2024", "Plan.md"}));
    ::kill(static_cast<pid_t>(first.process.processId()), SIGTERM);
    ASSERT_TRUE(first.process.waitForFinished(patience_ms));
    EXPECT_EQ(first.process.exitCode(), 0);
  }
  EXPECT_EQ(MountInfoOf(mount), "");
}
