// A test process killed midway (as ctest does at a test's time-out) leaves nothing of its
// own behind: no FUSE mount, no program it started, nor the programs those started in
// their own sessions; the programs of other tests live on. The killed test process is a
// second run of this test executable, as a child of this one, with a folder of its own.
#include "platform/fskit.h"
#include "platform/processes.h"

#include "fskit_test_util.h"
#include "memory_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kProbeVariable = "VELMO_WATCH_PROBE";

// What the child reports once it is ready: its mount folder and the pids of its programs.
struct Probe {
  std::string mount;
  std::vector<pid_t> programs;
};

// Whether pid is a live process (not ended, not a zombie waiting for its reaper).
bool alive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
  return false;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The child's part: mounts a drive of its own, starts a program (detached, as the suite
// starts its programs) that starts another in a session of its own, reports, and then
// waits: in a request of its own mount that no handler answers ("stuck"), or asleep.
void run_probe(const std::string& setting) {
  const int report_fd = std::atoi(setting.c_str());
  const bool stuck = setting.find(":stuck") != std::string::npos;
  ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);  // the programs do not hold the report open
  const std::string root = std::getenv("VELMO_TEST_ROOT");
  fskit_test::MemoryProvider provider;
  std::promise<void> never;
  auto stuck_future = never.get_future();
  provider.before_info = [&](const std::string& path) {
    if (path == "\\stuck") stuck_future.wait();
  };
  platform::fskit::FileSystem kit(provider);
  platform::fskit::MountOptions options;
  options.mount_folder = root + "/Velmo Drives/W";
  options.fs_name = "W:;Velmo;probe-W";
  kit.mount(options);
  const std::string grandchild_file = root + "/grandchild.pid";
  const pid_t program = platform::processes::start(
      {"/bin/sh", "-c", "setsid /bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + grandchild_file +
                            "'; exec /bin/sleep 300"});
  ASSERT_GT(program, 0);
  std::string grandchild;
  ASSERT_TRUE(eventually([&] {
    std::ifstream(grandchild_file) >> grandchild;
    return !grandchild.empty();
  }));
  const std::string report = options.mount_folder + "\n" + std::to_string(program) + "\n" + grandchild + "\n";
  ASSERT_EQ(::write(report_fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  ::close(report_fd);
  if (stuck) {
    struct stat st {};
    ::stat((options.mount_folder + "/stuck").c_str(), &st);
  } else {
    std::this_thread::sleep_for(300s);
  }
  ADD_FAILURE() << "the probe was not killed";
}

// Runs this test once more as a child with the probe's setting; its report, or nullopt.
std::optional<Probe> start_probe(const std::string& mode, pid_t& child) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  child = ::fork();
  if (child == 0) {
    const int report = ::dup(fds[1]);  // without close-on-exec
    const std::string setting = std::to_string(report) + ":" + mode;
    ::setenv(kProbeVariable, setting.c_str(), 1);
    // A folder, a marker and a watch of its own, as ctest gives every test.
    ::unsetenv("VELMO_TEST_KEEP_ENV");
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl("/proc/self/exe", "test_process_watch_test", "--gtest_filter=TestProcessWatch.*",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    pollfd ready{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[512];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (std::count(text.begin(), text.end(), '\n') == 3) break;
  }
  ::close(fds[0]);
  std::istringstream lines(text);
  Probe probe;
  std::string line;
  if (!std::getline(lines, probe.mount)) return std::nullopt;
  while (std::getline(lines, line)) probe.programs.push_back(static_cast<pid_t>(std::stol(line)));
  if (probe.programs.size() != 2) return std::nullopt;
  return probe;
}

TEST(TestProcessWatch, AKilledTestLeavesNoMountAndNoProgramOfItsOwn) {
  if (const char* setting = std::getenv(kProbeVariable)) return run_probe(setting);
  // A program of this test, which the child's end must leave alone.
  const pid_t ours = platform::processes::start({"/bin/sleep", "300"});
  ASSERT_GT(ours, 0);
  for (const char* mode : {"stuck", "asleep"}) {
    SCOPED_TRACE(mode);
    pid_t child = -1;
    const auto probe = start_probe(mode, child);
    if (!probe) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      FAIL() << "the probe did not report";
    }
    for (pid_t program : probe->programs) ASSERT_TRUE(alive(program)) << program;
    ASSERT_TRUE(eventually([&] { return fskit_test::find_mount(probe->mount); }, 5s)) << probe->mount;
    if (std::string(mode) == "stuck") {
      // Its request is on its way to the handler that never answers.
      std::this_thread::sleep_for(200ms);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    EXPECT_TRUE(ended) << "the killed test process hung on its own mount";
    if (!ended) {
      // Free it ourselves, so that this test fails instead of hanging.
      ::umount2(probe->mount.c_str(), MNT_DETACH);
      ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (pid_t program : probe->programs) EXPECT_TRUE(eventually([&] { return !alive(program); })) << program;
    EXPECT_TRUE(eventually([&] { return !fskit_test::find_mount(probe->mount); })) << probe->mount;
    EXPECT_TRUE(alive(ours)) << "a program of another test was ended";
    for (pid_t program : probe->programs)
      if (alive(program)) ::kill(program, SIGKILL);
    ::umount2(probe->mount.c_str(), MNT_DETACH);
  }
  EXPECT_TRUE(platform::processes::end_process(ours, 1s));
}

}  // namespace
