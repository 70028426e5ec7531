// Processes of the user: names, listing, ending and starting real programs (copies of
// message_helper).
#include "platform/processes.h"
#include "platform/folders.h"
#include "helper_programs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace platform;
using namespace helper_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class Processes : public HelperPrograms {};

TEST(ProcessNames, NameAndParentOfOurselves) {
  EXPECT_EQ(processes::executable_name(getpid()), "platform_processes_test");
  EXPECT_EQ(folders::program_file_name(), "platform_processes_test");
  EXPECT_EQ(processes::parent_pid(getpid()), getppid());
  EXPECT_EQ(processes::executable_name(0), "");
  EXPECT_EQ(processes::parent_pid(999999999), 0);
}

// A package upgrade replaces the file of a running program: the program keeps its name,
// seen from inside (folders) and from outside (processes).
TEST_F(Processes, ProgramKeepsItsNameAfterItsFileWasReplacedOrRemoved) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "replaced");
    const std::string name = removed ? "Velmo.Removed" : "Velmo.Replaced";
    const auto copy = helper_copy(name);
    const auto go = test_root() + "/" + name + ".go";
    pid_t pid = processes::start({copy, "program-name", log(name), go});
    started_.push_back(pid);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return has_line(log(name), "waiting"); }));
    if (removed) {
      ASSERT_EQ(::unlink(copy.c_str()), 0);
    } else {  // as a package manager does: a new file renamed over the old one
      fs::copy_file(helper_binary, copy + ".new");
      ASSERT_EQ(::rename((copy + ".new").c_str(), copy.c_str()), 0);
    }
    EXPECT_EQ(processes::executable_name(pid), name);
    EXPECT_EQ(processes::list_by_name(name), std::vector<pid_t>{pid});
    std::ofstream(go) << "go";
    EXPECT_TRUE(eventually([&] { return has_line(log(name), "name " + name); })) << testing::PrintToString(lines_of(log(name)));
  }
}

TEST_F(Processes, EndingByNameNeverTouchesAnotherUsersProcess) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the helper as nobody";
  // A copy under a name of its own, so that helpers of tests running beside this one
  // are not ours to end.
  auto name = "velmo_end_" + std::to_string(::getpid());
  auto copy = helper_copy(name);

  pid_t mine = processes::start({copy, "idle"});
  pid_t other = processes::start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, "idle"});
  started_ = {mine, other};
  ASSERT_GT(mine, 0);
  ASSERT_GT(other, 0);
  ASSERT_TRUE(eventually([&] {
    return processes::executable_name(mine) == name && processes::executable_name(other) == name;
  }));

  EXPECT_EQ(processes::list_by_name(name), std::vector<pid_t>{mine});
  EXPECT_EQ(processes::list_by_name(name + ".EXE"), std::vector<pid_t>{mine});
  EXPECT_TRUE(processes::list_by_name("velmo_end").empty());
  EXPECT_EQ(processes::end_by_name(name, 10s), 1);
  EXPECT_FALSE(processes::is_running(mine));
  EXPECT_TRUE(processes::is_running(other));
  EXPECT_FALSE(processes::end_process(other));
  EXPECT_TRUE(processes::is_running(other));
}

// Ending works from the listing: a listed pid that meanwhile names another process (the
// listed one ended and the pid was reused) is left alone.
TEST_F(Processes, EndingSparesAPidThatNoLongerNamesTheListedProcess) {
  auto name = "velmo_reuse_" + std::to_string(::getpid());
  auto copy = helper_copy(name);
  pid_t pid = processes::start({copy, "idle"});
  started_.push_back(pid);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return processes::executable_name(pid) == name; }));
  auto listed = processes::list_processes_by_name(name);
  ASSERT_EQ(listed, (std::vector<processes::ListedProcess>{{pid, processes::start_time(pid)}}));

  auto reused = listed;
  reused[0].start_time += 1;  // what a process that took over the pid looks like
  EXPECT_EQ(processes::end_listed(reused, 10s), 0);
  EXPECT_TRUE(processes::is_running(pid));
  EXPECT_EQ(processes::end_listed(listed, 10s), 1);
  EXPECT_FALSE(processes::is_running(pid));
}

TEST_F(Processes, StartPassesArgumentsAndHiddenWithoutAShell) {
  start({"hidden", log("hidden")}, {.hidden = true, .working_dir = {}});
  EXPECT_TRUE(eventually([&] { return has_line(log("hidden"), "hidden 1"); }));
  start({"hidden", log("shown")});
  EXPECT_TRUE(eventually([&] { return has_line(log("shown"), "hidden 0"); }));

  // Arguments reach the program as they are: no shell sees them.
  auto odd = test_root() + "/a log; echo $(id) > x";
  start({"hidden", odd});
  EXPECT_TRUE(eventually([&] { return has_line(odd, "hidden 0"); }));
  EXPECT_FALSE(fs::exists(test_root() + "/x"));

  int error = 0;
  EXPECT_EQ(processes::start({test_root() + "/missing"}, {}, &error), 0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(processes::start({"velmo-no-such-program"}, {}, &error), 0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(processes::start({helper_binary, "idle"}, {.hidden = false, .working_dir = test_root() + "/missing"}, &error), 0);
  EXPECT_EQ(error, ENOENT);
}

TEST_F(Processes, WaitForWindowStopsWhenTheStartedProgramEnds) {
  auto t0 = Clock::now();
  pid_t quitter = start({"no-such-mode"});
  EXPECT_EQ(processes::wait_for_window("Test.Never", patience, quitter), 0u);
  EXPECT_LT(Clock::now() - t0, patience / 2);
  EXPECT_EQ(processes::wait_for_window("Test.Never", 50ms), 0u);
}

}  // namespace
