// Which callers the file-system kit refuses: processes that run a denied executable, and
// every descendant of such a process.
//
// Judging a caller walks its parent processes through /proc, so each verdict is kept for
// the process it was made for, with the process's /proc folder held open: that folder
// stays bound to the process it was opened for, so once the process ended nothing can be
// read through it, even when a later process reuses the pid. A kept verdict is checked
// with one system call, the read of the executable link through that folder: it fails
// when the process ended, and a different name means the process executed another
// program; either way the process is judged again. A change of the denied names drops
// every verdict.
// Internal to the file-system kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace platform::fskit {

class DeniedCallers {
 public:
  // Verdicts kept at most (each holds a file descriptor); when full, the kept ones are
  // dropped and judged again.
  static constexpr size_t kMaxVerdicts = 128;

  // Adds an executable file name (no folder), compared without regard to case.
  void add(const std::string& executable_name);
  // Whether requests from pid are refused. Never for 0 (the kernel itself) or 1 (init).
  bool is_denied(pid_t pid);

 private:
  // An open /proc/<pid> folder, closed with its last user.
  struct ProcessFolder {
    explicit ProcessFolder(int descriptor) : fd(descriptor) {}
    ~ProcessFolder();
    ProcessFolder(const ProcessFolder&) = delete;
    ProcessFolder& operator=(const ProcessFolder&) = delete;
    const int fd;
  };
  struct Verdict {
    std::shared_ptr<const ProcessFolder> folder;
    std::string executable;  // its file name as read, not folded
    bool denied = false;
  };
  // Whether the process of folder still runs executable.
  static bool still_runs(const ProcessFolder& folder, const std::string& executable);

  // Walks pid and its parents against names.
  static bool judge(pid_t pid, const std::string& executable, pid_t parent, const std::vector<std::string>& names);

  // Guards everything below. A leaf: nothing is locked while it is held, and no /proc
  // file is read under it.
  mutable std::mutex mutex_;
  std::vector<std::string> names_;  // case-folded executable names
  uint64_t generation_ = 0;         // counts changes of names_
  std::unordered_map<pid_t, Verdict> verdicts_;
};

// What /proc/<pid>/stat says about a process, read with one open and one read.
struct ProcessStat {
  pid_t parent = 0;
  uint64_t start_time = 0;  // clock ticks since boot
};
// nullopt when the process is gone (or is a zombie).
std::optional<ProcessStat> read_process_stat(pid_t pid);

// The file name (no folder) of the executable pid runs, read with one readlink; empty
// when unknown. With folder (an open /proc/<pid>), read through it: empty once that
// process ended.
std::string executable_file_name(pid_t pid);
std::string executable_file_name_at(int folder);

}  // namespace platform::fskit
