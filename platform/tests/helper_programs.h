// The fixture of the tests that run message_helper as programs of their own: starting
// them, their log files, and ending every one of them after each test.
#pragma once

#include "platform/messages.h"
#include "platform/processes.h"
#include "process_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace helper_test {

inline const std::string helper_binary = VELMO_MESSAGE_HELPER;

using process_test::eventually;
using process_test::has_line;
using process_test::lines_of;
using process_test::patience;
using process_test::test_root;

class HelperPrograms : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
    }
  }

  // Starts the helper with args; the test fails when it cannot be started.
  pid_t start(std::vector<std::string> args, const platform::processes::StartOptions& options = {}) {
    args.insert(args.begin(), helper_binary);
    int error = 0;
    pid_t pid = platform::processes::start(args, options, &error);
    EXPECT_GT(pid, 0) << "start failed: " << error;
    started_.push_back(pid);
    return pid;
  }

  static std::string log(const std::string& name) { return test_root() + "/" + name + ".log"; }

  struct Party {
    pid_t pid = 0;
    platform::messages::WindowHandle window = 0;
    std::string log;
  };

  // A helper with a window of class_name (that sends to peer's window on "Test.Go").
  Party open_window(const std::string& class_name, const std::string& peer = "") {
    Party p;
    p.log = log(class_name);
    std::vector<std::string> args{"window", class_name, p.log};
    if (!peer.empty()) args.push_back(peer);
    p.pid = start(args);
    p.window = platform::processes::wait_for_window(class_name, patience, p.pid);
    EXPECT_EQ(platform::messages::window_process(p.window), p.pid) << class_name;
    return p;
  }

  // A copy of the helper in the test's folder, which nobody may pass through (the build
  // folder may not be), under a name of its own.
  static std::string helper_copy(const std::string& name) {
    auto copy = test_root() + "/" + name;
    std::filesystem::copy_file(helper_binary, copy, std::filesystem::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }

  static bool gone(pid_t pid) {
    return eventually([&] { return !platform::processes::is_running(pid); });
  }

  std::vector<pid_t> started_;
};

}  // namespace helper_test
