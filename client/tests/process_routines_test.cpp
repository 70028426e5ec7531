// Program messages, closing and ending programs, and the elevated start (through a fake
// elevator; pkexec itself is tested in platform/tests/elevation_test.cpp), between real
// processes. Every test runs copies of utility_helper under names of its own
// ("Velmo.P<pid>", "Velmo.P<pid>.Uploader"), so that ending programs by name can only
// reach this test's copies.
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "platform/elevation.h"
#include "platform/messages.h"
#include "platform/processes.h"
#include "platform/tests/process_test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string helper_binary = VELMO_UTILITY_HELPER;

using process_test::eventually;
using process_test::has_line;
using process_test::lines_of;
using process_test::patience;
using process_test::test_root;

class ProcessRoutines : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    elevation::set_elevator(nullptr);
  }

  // The helper under a name of this test: "Velmo.P<pid>" plus Suffix.
  static std::string program(const std::string& suffix = "") {
    return "Velmo.P" + std::to_string(::getpid()) + suffix;
  }

  static std::string copy_of_helper(const std::string& name) {
    const std::string copy = test_root() + "/" + name;
    // Copied once: a copy that runs cannot be overwritten.
    if (fs::exists(copy)) return copy;
    fs::copy_file(helper_binary, copy);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }

  static std::string log(const std::string& name) { return test_root() + "/" + name + ".log"; }

  pid_t start(std::vector<std::string> argv) {
    int error = 0;
    const pid_t pid = processes::start(argv, {}, &error);
    EXPECT_GT(pid, 0) << "start failed: " << error;
    started_.push_back(pid);
    return pid;
  }

  struct Program {
    pid_t pid = 0;
    messages::WindowHandle window = 0;
    std::string log;
  };

  // Starts a window helper under program name name with a window of class name + ".Form".
  Program start_window(const std::string& name) {
    Program p;
    p.log = log(name);
    p.pid = start({copy_of_helper(name), "window", name + ".Form", p.log});
    p.window = processes::wait_for_window(name + ".Form", patience, p.pid);
    EXPECT_NE(p.window, 0u) << name;
    EXPECT_TRUE(eventually([&] { return !lines_of(p.log).empty(); }));
    return p;
  }

  static bool gone(pid_t pid) {
    return eventually([&] { return !processes::is_running(pid); });
  }

  std::vector<pid_t> started_;
};

TEST_F(ProcessRoutines, DottedProgramRegistersMessagesNamedAfterItsWholeName) {
  const auto drive = start_window(program());
  const auto uploader = start_window(program(".Uploader"));
  EXPECT_EQ(lines_of(drive.log).at(0), "ready " + program(".Close") + " " + program(".Folder"));
  EXPECT_EQ(lines_of(uploader.log).at(0),
            "ready " + program(".Uploader.Close") + " " + program(".Uploader.Folder"));
}

TEST_F(ProcessRoutines, CloseApplicationClosesOnlyTheNamedProgram) {
  const auto drive = start_window(program());
  const auto uploader = start_window(program(".Uploader"));

  // As the drive asks its upload program to close: by the desktop's file name.
  EXPECT_TRUE(CloseApplication(program(".Uploader.exe"), false));
  EXPECT_TRUE(eventually([&] { return has_line(uploader.log, "close"); }));
  EXPECT_TRUE(gone(uploader.pid));

  // The program whose name is a prefix of the other's heard the message as a stranger's.
  EXPECT_TRUE(eventually([&] { return has_line(drive.log, "msg " + program(".Uploader.Close")); }));
  EXPECT_FALSE(has_line(drive.log, "close"));
  EXPECT_TRUE(processes::is_running(drive.pid));

  EXPECT_TRUE(CloseApplication(program(), false));
  EXPECT_TRUE(eventually([&] { return has_line(drive.log, "close"); }));
  EXPECT_TRUE(gone(drive.pid));
}

TEST_F(ProcessRoutines, KillProcessByNameEndsEveryCopyOfThatNameAndNoOther) {
  const std::string name = program();
  const std::string other = program(".Uploader");
  const pid_t a = start({copy_of_helper(name), "idle"});
  const pid_t b = start({copy_of_helper(name), "idle"});
  const pid_t c = start({copy_of_helper(other), "idle"});
  ASSERT_TRUE(eventually([&] { return processes::list_by_name(name).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return processes::list_by_name(other).size() == 1; }));

  EXPECT_TRUE(KillProcessByName(name + ".EXE"));
  EXPECT_TRUE(gone(a));
  EXPECT_TRUE(gone(b));
  EXPECT_TRUE(processes::is_running(c));

  EXPECT_FALSE(KillProcessByName(name));  // nothing left of that name
  EXPECT_FALSE(KillProcessByName(""));

  // Forced closing is the same.
  EXPECT_TRUE(CloseApplication(other, true));
  EXPECT_TRUE(gone(c));
}

TEST_F(ProcessRoutines, KillProcessByNameEndsAProgramThatIgnoresTheRequest) {
  const std::string name = program();
  const std::string log_file = log(name);
  const pid_t pid = start({copy_of_helper(name), "stubborn", log_file});
  ASSERT_TRUE(eventually([&] { return has_line(log_file, "ready"); }));

  EXPECT_TRUE(KillProcessByName(name, 200ms));
  EXPECT_FALSE(processes::is_running(pid));
}

TEST_F(ProcessRoutines, KillProcessByNameLeavesOtherUsersAlone) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a copy as nobody";
  const std::string name = program();
  const std::string copy = copy_of_helper(name);
  const pid_t mine = start({copy, "idle"});
  const pid_t theirs = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, "idle"});
  // setpriv becomes the helper in the same process.
  ASSERT_TRUE(eventually([&] { return processes::executable_name(theirs) == name; }));

  EXPECT_TRUE(KillProcessByName(name));
  EXPECT_TRUE(gone(mine));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(processes::is_running(theirs));
  EXPECT_FALSE(KillProcessByName(name));  // only the stranger's copy is left
}

TEST_F(ProcessRoutines, FolderMessageCarriesTheWholeIdAndRefusesNonNumbers) {
  const auto drive = start_window(program());

  EXPECT_FALSE(BroadcastFolderMessage(program(), "12x"));
  EXPECT_FALSE(BroadcastFolderMessage(program(), ""));
  // Beyond 32 bits: a cut id would name another folder.
  EXPECT_TRUE(BroadcastFolderMessage(program(".exe"), "5000000007"));
  EXPECT_TRUE(eventually([&] { return has_line(drive.log, "folder 5000000007"); }));

  EXPECT_TRUE(messages::broadcast(RegisterShowMessage(program()), 0, 0));
  EXPECT_TRUE(eventually([&] { return has_line(drive.log, "show"); }));
  // The refused ones never went out: the messages arrive in order.
  const auto lines = lines_of(drive.log);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("folder"); }), 1);
}

TEST_F(ProcessRoutines, CopyDataTextAndDroppedFileReachAnotherProgram) {
  const auto target = start_window(program());
  messages::Window own(program(".Sender"));

  SendCopyData("héllo wörld €", 1976, target.window, own.handle());
  EXPECT_TRUE(has_line(target.log, "copy 1976 " + std::to_string(own.handle()) + " héllo wörld €"));

  SendCopyData("", 7, target.window, 0);
  EXPECT_TRUE(has_line(target.log, "copy 7 0 "));

  PostDropFiles(target.window, "/home/ann/Velmo Drive/Report 2021.pdf");
  EXPECT_TRUE(eventually([&] { return has_line(target.log, "drop /home/ann/Velmo Drive/Report 2021.pdf"); }));
}

// ---- elevated start ----

class FakeElevator : public elevation::Elevator {
 public:
  bool run_elevated(const std::string& program, const std::vector<std::string>& args) override {
    calls.emplace_back(program, args);
    return answer;
  }
  bool answer = true;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
};

TEST_F(ProcessRoutines, RunElevatedGoesThroughTheInstalledElevator) {
  auto fake = std::make_shared<FakeElevator>();
  elevation::set_elevator(fake);

  EXPECT_TRUE(RunElevated("/opt/velmo/Velmo.Drive.Install", "/install"));
  fake->answer = false;
  EXPECT_FALSE(RunElevated("/opt/velmo/Velmo.Drive.Install", R"(/install "id=Velmo Drive" a\"b)"));

  ASSERT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(fake->calls[0].first, "/opt/velmo/Velmo.Drive.Install");
  EXPECT_EQ(fake->calls[0].second, std::vector<std::string>{"/install"});
  EXPECT_EQ(fake->calls[1].second, (std::vector<std::string>{"/install", "id=Velmo Drive", "a\"b"}));
}

}  // namespace
