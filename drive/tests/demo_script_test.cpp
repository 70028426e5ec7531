// scripts/demo.sh as a user runs it: it prints "drive <folder>" once the demo drive
// answers, `ls -lR` walks the drive, Ctrl+C unmounts it and stops the service and the
// drive, and what a kill -9 left behind (processes, a dead mount) is cleared by the next
// run.
#include "platform/tests/process_test_support.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using process_test::eventually;
using process_test::lines_of;

namespace {

constexpr int patience_ms = 60000;

bool IsMounted(const std::string& Folder) {
  for (const std::string& line : lines_of("/proc/self/mountinfo"))
    if (line.find(" " + Folder + " ") != std::string::npos) return true;
  return false;
}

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

class Demo {
 public:
  explicit Demo(const std::string& Folder) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMO_BUILD_DIR", VELMO_BUILD_DIR);
    env.insert("VELMO_DEMO_DIR", QString::fromStdString(Folder));
    env.remove("DISPLAY");  // headless, as on a server
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Ctrl+C reaches the script as SIGINT, whatever the test runner ignores.
    process.setChildProcessModifier([] { ::signal(SIGINT, SIG_DFL); });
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
        std::chrono::milliseconds(patience_ms));
    return folder;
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
  std::map<std::string, pid_t> first;
  struct CleanUp {
    std::string mount;
    std::vector<pid_t> pids;
    ~CleanUp() {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      if (IsMounted(mount)) ::umount2(mount.c_str(), MNT_DETACH);
    }
  } cleanUp{mount, {}};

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
    for (const auto& [what, pid] : first) cleanUp.pids.push_back(pid);
    ::kill(first["drive"], SIGKILL);
    demo.process.kill();
    demo.process.waitForFinished(patience_ms);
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
    for (const auto& [what, pid] : second) cleanUp.pids.push_back(pid);

    ::kill(static_cast<pid_t>(demo.process.processId()), SIGINT);
    ASSERT_TRUE(demo.process.waitForFinished(patience_ms)) << demo.output;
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
