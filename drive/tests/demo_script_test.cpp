// scripts/demo.sh as a user runs it: it prints "drive <folder>" once the demo drive
// answers, `ls -lR` walks the drive, Ctrl+C unmounts it and stops the service and the
// drive (also after the drive was killed), what a kill -9 left behind (processes, a dead
// mount) is cleared by the next run, the demo's password stays out of the environment of
// the programs it starts, and an ordinary user sees only the demo's own lines.
#include "drive/tests/mount_test_support.h"
#include "platform/tests/process_test_support.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using process_test::eventually;
using process_test::lines_of;

namespace {

using drive_test::IsMounted;

constexpr int patience_ms = 60000;
// The demo starts a service, signs in and mounts: on a loaded machine that takes long.
// The script itself gives the mount two minutes.
constexpr std::chrono::seconds drive_line_patience{240};
// The demo user's password as a user would set it; it must show up nowhere else.
constexpr const char* demo_password = "demo-secret-8c1f";

// The processes the demo recorded ("service <pid>", "drive <pid>").
std::map<std::string, pid_t> RecordedProcesses(const std::string& Demo) {
  std::map<std::string, pid_t> pids;
  for (const std::string& line : lines_of(Demo + "/pids")) {
    const auto blank = line.find(' ');
    if (blank != std::string::npos) pids[line.substr(0, blank)] = std::stoi(line.substr(blank + 1));
  }
  return pids;
}

// Whether Pid still runs Program (a reused pid runs something else).
bool Runs(pid_t Pid, const std::string& Program) {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/" + std::to_string(Pid) + "/exe", ec);
  return !ec && fs::equivalent(exe, Program, ec);
}

// The environment entries (or the command line's arguments) of a process, empty when
// they cannot be read.
std::vector<std::string> ProcEntries(pid_t Pid, const char* What) {
  const std::string bytes = process_test::read_file("/proc/" + std::to_string(Pid) + "/" + What);
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto end = bytes.find('\0', at);
    entries.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return entries;
}

// The pids that run Program with the demo's own runtime folder.
std::vector<pid_t> DemoProcessesOf(const std::string& Program, const std::string& Demo) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (!Runs(pid, Program)) continue;
    for (const auto& e : ProcEntries(pid, "environ"))
      if (e == "XDG_RUNTIME_DIR=" + Demo + "/run") pids.push_back(pid);
  }
  return pids;
}

// What a test leaves behind however it ends: the processes it recorded, the demo's upload
// programs and its mount go.
struct DemoCleanUp {
  std::string folder;
  std::vector<pid_t> pids;
  ~DemoCleanUp() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : DemoProcessesOf(std::string(VELMO_BUILD_DIR) + "/drive/Velmo.Drive.Uploader", folder))
      ::kill(pid, SIGKILL);
    const std::string mount = folder + "/drives/S";
    if (IsMounted(mount)) ::umount2(mount.c_str(), MNT_DETACH);
  }
  void Add(const std::map<std::string, pid_t>& Recorded) {
    for (const auto& [what, pid] : Recorded) pids.push_back(pid);
  }
};

class Demo {
 public:
  // Uid: the user the script runs as (0: as the test). PathFirst: a folder searched for
  // programs before the others.
  explicit Demo(const std::string& Folder, uid_t Uid = 0, const std::string& PathFirst = "") {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!PathFirst.empty()) env.insert("PATH", QString::fromStdString(PathFirst) + ":" + env.value("PATH"));
    env.insert("VELMO_BUILD_DIR", VELMO_BUILD_DIR);
    env.insert("VELMO_DEMO_DIR", QString::fromStdString(Folder));
    env.insert("VELMO_DEMO_PASSWORD", demo_password);
    env.remove("DISPLAY");  // headless, as on a server
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    if (Uid != 0) {
      env.insert("HOME", QString::fromStdString(fs::path(Folder).parent_path().string()));
      for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) env.remove(var);
    }
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Ctrl+C reaches the script as SIGINT, whatever the test runner ignores.
    process.setChildProcessModifier([Uid] {
      ::signal(SIGINT, SIG_DFL);
      if (Uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(Uid) != 0 || ::setuid(Uid) != 0)) ::_exit(125);
    });
    process.start("/bin/bash", {VELMO_DEMO_SCRIPT, "--no-build"});
  }
  ~Demo() {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(patience_ms)) process.kill();
    process.waitForFinished(patience_ms);
  }
  // The folder of the "drive <folder>" line, once it came (empty if the script ended or
  // it did not come in time).
  std::string DriveLine() {
    std::string folder;
    eventually(
        [&] {
          process.waitForReadyRead(50);
          output += process.readAll().toStdString();
          std::size_t at = 0;
          while ((at = output.find("drive ", at)) != std::string::npos) {
            if (at == 0 || output[at - 1] == '\n') {
              const auto end = output.find('\n', at);
              if (end != std::string::npos) {
                folder = output.substr(at + 6, end - at - 6);
                return true;
              }
            }
            ++at;
          }
          return process.state() == QProcess::NotRunning;
        },
        drive_line_patience);
    return folder;
  }
  // Ctrl+C, and the script's end; false when it did not end in time.
  bool Interrupt() {
    // A script that has ended on its own is not signalled (its pid may be gone).
    const auto pid = static_cast<pid_t>(process.processId());
    if (pid > 0 && process.state() != QProcess::NotRunning) ::kill(pid, SIGINT);
    const bool ended = process.waitForFinished(patience_ms);
    output += process.readAll().toStdString();
    return ended;
  }
  QProcess process;
  std::string output;
};

std::string RunTool(const QString& Program, const QStringList& Args, int* Code) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(Program, Args);
  if (!p.waitForFinished(patience_ms)) {
    p.kill();
    p.waitForFinished();
  }
  *Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return p.readAll().toStdString();
}

}  // namespace

TEST(DemoScript, MountsTheDemoDriveAndCleansUpAfterCtrlCAndKills) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
  const std::string folder = process_test::test_root() + "/demo";
  const std::string mount = folder + "/drives/S";
  const std::string drive = std::string(VELMO_BUILD_DIR) + "/drive/Velmo.Drive";
  const std::string service = std::string(VELMO_BUILD_DIR) + "/testservice/tarvik-testservice";
  const std::string uploader = std::string(VELMO_BUILD_DIR) + "/drive/Velmo.Drive.Uploader";
  std::map<std::string, pid_t> first;
  DemoCleanUp cleanUp{folder, {}};

  // A first demo, killed with -9 together with its drive: the service lives on and the
  // mount is dead.
  {
    Demo demo(folder);
    ASSERT_EQ(demo.DriveLine(), mount) << demo.output;
    int code = -1;
    const std::string listing = RunTool("/bin/ls", {"-lR", QString::fromStdString(mount)}, &code);
    EXPECT_EQ(code, 0) << listing;
    for (const char* expected : {"Welcome.txt", "Meeting notes.txt", "Budget.csv", "Large sample.bin",
                                 "/Projects/2024:", "Plan.md"})
      EXPECT_NE(listing.find(expected), std::string::npos) << expected << " not in\n" << listing;
    first = RecordedProcesses(folder);
    ASSERT_TRUE(Runs(first["drive"], drive));
    ASSERT_TRUE(Runs(first["service"], service));
    cleanUp.Add(first);

    // The password reached the service through a file that is gone again, and none of the
    // programs keeps it (or the service's user list) in its environment or command line.
    EXPECT_FALSE(fs::exists(folder + "/users"));
    std::vector<pid_t> uploaders;
    EXPECT_TRUE(eventually([&] { return !(uploaders = DemoProcessesOf(uploader, folder)).empty(); }))
        << "the drive starts the upload program";
    std::map<std::string, pid_t> programs = first;
    for (pid_t pid : uploaders) programs["uploader " + std::to_string(pid)] = pid;
    for (const auto& [what, pid] : programs) {
      const auto environment = ProcEntries(pid, "environ");
      EXPECT_FALSE(environment.empty()) << what;
      for (const auto& e : environment) {
        EXPECT_EQ(e.find(demo_password), std::string::npos) << what << ": " << e;
        EXPECT_NE(e.rfind("TARVIK_TESTSERVICE_USERS=", 0), 0u) << what << ": " << e;
      }
      for (const auto& arg : ProcEntries(pid, "cmdline")) EXPECT_EQ(arg.find(demo_password), std::string::npos) << what;
    }

    // The script goes first, so that nothing of it detaches the mount the killed drive leaves.
    demo.process.kill();
    demo.process.waitForFinished(patience_ms);
    ::kill(first["drive"], SIGKILL);
  }
  EXPECT_TRUE(eventually([&] { return !Runs(first["drive"], drive); }));
  EXPECT_TRUE(IsMounted(mount));
  EXPECT_TRUE(Runs(first["service"], service));

  // The next demo clears that and mounts again; Ctrl+C ends it in order.
  {
    Demo demo(folder);
    ASSERT_EQ(demo.DriveLine(), mount) << demo.output;
    EXPECT_FALSE(Runs(first["service"], service));
    int code = -1;
    const std::string listing = RunTool("/bin/ls", {"-lR", QString::fromStdString(mount)}, &code);
    EXPECT_EQ(code, 0) << listing;
    EXPECT_NE(listing.find("Plan.md"), std::string::npos) << listing;
    const auto second = RecordedProcesses(folder);
    cleanUp.Add(second);

    ASSERT_TRUE(demo.Interrupt()) << demo.output;
    EXPECT_EQ(demo.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.process.exitCode(), 0) << demo.output;
    EXPECT_FALSE(IsMounted(mount));
    EXPECT_FALSE(fs::exists(folder + "/pids"));
    for (const auto& [what, pid] : second)
      EXPECT_TRUE(eventually([&] { return !Runs(pid, what == "drive" ? drive : service); })) << what;
  }
  // The user's own settings were not touched: the demo kept everything in its folder.
  EXPECT_TRUE(fs::exists(folder + "/config/tarvik"));
  EXPECT_FALSE(fs::exists(std::string(std::getenv("XDG_CONFIG_HOME")) + "/tarvik"));
}

TEST(DemoScript, CtrlCAfterAKillOfTheDriveDetachesItsDeadMount) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
  const std::string folder = process_test::test_root() + "/demo";
  const std::string mount = folder + "/drives/S";
  const std::string service = std::string(VELMO_BUILD_DIR) + "/testservice/tarvik-testservice";
  DemoCleanUp cleanUp{folder, {}};

  Demo demo(folder);
  ASSERT_EQ(demo.DriveLine(), mount) << demo.output;
  const auto recorded = RecordedProcesses(folder);
  cleanUp.Add(recorded);
  // The script looks at the mount only once it is dead: right after the kill it may still
  // answer from the kernel's caches for a moment. `mountpoint` fails on a dead mount, which
  // /proc/mounts still lists.
  const pid_t script = static_cast<pid_t>(demo.process.processId());
  ::kill(script, SIGSTOP);
  ::kill(recorded.at("drive"), SIGKILL);
  EXPECT_TRUE(eventually([&] {
    struct stat st {};
    return ::stat(mount.c_str(), &st) != 0 && errno == ENOTCONN;
  }));
  ASSERT_TRUE(IsMounted(mount));
  ::kill(script, SIGCONT);
  ASSERT_TRUE(demo.Interrupt()) << demo.output;
  EXPECT_EQ(demo.process.exitCode(), 0) << demo.output;
  EXPECT_FALSE(IsMounted(mount));
  EXPECT_TRUE(eventually([&] { return !Runs(recorded.at("service"), service); }));
  EXPECT_FALSE(fs::exists(folder + "/pids"));
}

TEST(DemoScript, AnOrdinaryUserSeesOnlyTheDemosOwnLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the script as another user";
  // The demo of a user who may not read other users' processes; the drive cannot mount
  // here (the file-system device is root's), which ends the demo early but runs both of
  // its looks at the running processes: at its start and at its end.
  const uid_t nobody = 65534;
  const std::string home = process_test::test_root() + "/nobody";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
  const std::string folder = home + "/demo";
  const std::string service = std::string(VELMO_BUILD_DIR) + "/testservice/tarvik-testservice";
  DemoCleanUp cleanUp{folder, {}};

  Demo demo(folder, nobody);
  ASSERT_TRUE(eventually([&] { return RecordedProcesses(folder).count("drive") > 0; }, drive_line_patience))
      << demo.output << process_test::read_file(folder + "/drive.out");
  const auto recorded = RecordedProcesses(folder);
  cleanUp.Add(recorded);
  ASSERT_TRUE(demo.Interrupt()) << demo.output;
  EXPECT_EQ(demo.process.exitCode(), 0) << demo.output;
  std::size_t at = 0;
  while (at < demo.output.size()) {
    const auto end = demo.output.find('\n', at);
    const std::string line = demo.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    bool own = line.empty() || line.rfind("  ", 0) == 0;
    for (const char* start : {"demo: ", "drive ", "Velmo demo is running.", "Stop it with"})
      own = own || line.rfind(start, 0) == 0;
    EXPECT_TRUE(own) << "not the demo's own line: " << line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  EXPECT_TRUE(eventually([&] { return !Runs(recorded.at("service"), service); }));
}

TEST(DemoScript, CtrlCRightAfterTheStartEndsTheDriveOnItsWay) {
  // The drive's process is the script's child from its start, but runs the drive's program
  // only after env has run: here env takes its time.
  const std::string slow = process_test::test_root() + "/slow-env";
  fs::create_directories(slow);
  std::ofstream(slow + "/env") << "#!/bin/sh\ncase \" $* \" in *\" /tray \"*) sleep 3 ;; esac\nexec /usr/bin/env \"$@\"\n";
  fs::permissions(slow + "/env", fs::perms::owner_all);
  const std::string folder = process_test::test_root() + "/demo";
  const std::string mount = folder + "/drives/S";
  const std::string drive = std::string(VELMO_BUILD_DIR) + "/drive/Velmo.Drive";
  DemoCleanUp cleanUp{folder, {}};

  Demo demo(folder, 0, slow);
  ASSERT_TRUE(eventually([&] { return RecordedProcesses(folder).count("drive") > 0; }, drive_line_patience))
      << demo.output;
  const auto recorded = RecordedProcesses(folder);
  cleanUp.Add(recorded);
  ASSERT_FALSE(Runs(recorded.at("drive"), drive)) << "the drive is not on its way any more";
  ASSERT_TRUE(demo.Interrupt()) << demo.output;
  EXPECT_EQ(demo.process.exitCode(), 0) << demo.output;
  // The drive never comes: its process was ended on its way.
  eventually([] { return false; }, std::chrono::seconds(4));
  EXPECT_FALSE(Runs(recorded.at("drive"), drive));
  EXPECT_FALSE(IsMounted(mount));
}
