// Shared main of every test executable.
//
// Each test process gets a private root folder that becomes its home, its XDG folders,
// its runtime folder and its machine folder, so that tests never touch the real user's
// settings and can run in parallel. Child processes started by a test inherit it. A watch
// of its own (test_process_watch.h) ends the programs the test started, and frees its
// mounts, once the test process ends or is killed.
// A Qt application object exists for the whole run (QApplication for GUI tests).
#include "fskit_test_util.h"

#include <gtest/gtest.h>

#ifdef VELMO_TEST_GUI
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

bool has_mount_below(const std::string& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + root + "/") != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (!std::getenv("VELMO_TEST_KEEP_ENV")) {
    char tmpl[] = "/tmp/velmo-test-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    root = tmpl;
    ::chmod(root.c_str(), 0711);  // others may pass through (tests run helpers as nobody)
    const std::pair<const char*, const char*> dirs[] = {
        {"HOME", "/home"},          {"XDG_CONFIG_HOME", "/home/.config"},
        {"XDG_CACHE_HOME", "/home/.cache"}, {"XDG_DATA_HOME", "/home/.local/share"},
        {"XDG_RUNTIME_DIR", "/run"}, {"VELMO_MACHINE_DIR", "/machine"},
    };
    for (auto [var, sub] : dirs) {
      std::string dir = root + sub;
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0700);
      setenv(var, dir.c_str(), 1);
    }
    setenv("VELMO_TEST_ROOT", root.c_str(), 1);
    unsetenv("http_proxy"); unsetenv("https_proxy"); unsetenv("HTTP_PROXY");
    unsetenv("HTTPS_PROXY"); unsetenv("all_proxy"); unsetenv("ALL_PROXY");
  }
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Before anything starts: a test killed at its time-out leaves no program nor mount.
  fskit_test::watch_test_process();

  TestApp app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();

  if (!root.empty() && !has_mount_below(root)) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}
