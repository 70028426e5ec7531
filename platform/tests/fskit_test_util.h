// Helpers of the kit's tests: child processes, the mount table, and the watch that keeps
// a test's FUSE mounts and programs from outliving it.
#pragma once

#include "test_process_watch.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fskit_test {

// Runs argv as a child process (as the user nobody when asked) and returns its exit
// code, or -1 when it did not exit normally.
inline int run(std::vector<std::string> args, bool as_nobody = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// mountinfo escapes blanks and a few other bytes as \ooo.
inline std::string unescape_mountinfo(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

struct MountEntry {
  std::string type;
  std::string source;
};

// The mount at folder as /proc/self/mountinfo lists it, if any.
inline bool find_mount(const std::string& folder, MountEntry* entry = nullptr) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (unescape_mountinfo(point) != folder) continue;
    std::string word;
    while (fields >> word && word != "-") {
    }
    if (entry) {
      fields >> entry->type >> entry->source;
      entry->source = unescape_mountinfo(entry->source);
    }
    return true;
  }
  return false;
}

// The FUSE connections' control folder, and its file system's magic number.
inline constexpr const char* kFuseConnections = "/sys/fs/fuse/connections";
inline constexpr long kFuseControlMagic = 0x65735543;

// Mounts the FUSE control file system where the kernel offers it, when it is not there yet
// (root only). Whether connections can be aborted through it.
inline bool fuse_control_mounted() {
  struct statfs st {};
  if (::statfs(kFuseConnections, &st) == 0 && st.f_type == kFuseControlMagic) return true;
  if (::mount("fusectl", kFuseConnections, "fusectl", 0, nullptr) == 0) return true;
  return ::statfs(kFuseConnections, &st) == 0 && st.f_type == kFuseControlMagic;
}

// Starts, once per process, the watch over this test process (test_process_watch.h): it
// ends the programs the test started and frees its FUSE mounts below the test root
// (VELMO_TEST_ROOT) when the test process is killed or ends. The shared test main starts
// it first thing; real-mount fixtures call this too, before they mount.
inline void watch_test_process() {
  const char* root = std::getenv("VELMO_TEST_ROOT");
  fuse_control_mounted();
  // A test process started with the environment of another (VELMO_TEST_KEEP_ENV) shares
  // that one's folder: it frees the mounts there only when it is being killed.
  test_process_watch::start(root ? root : "", root && !std::getenv("VELMO_TEST_KEEP_ENV"));
}

inline void watch_test_mounts() { watch_test_process(); }

}  // namespace fskit_test
