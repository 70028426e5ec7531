// Which callers the file-system kit refuses: processes that run a denied executable, and
// every descendant of such a process.
//
// Judging a caller walks its parent processes through /proc, so each verdict is kept for
// the process it was made for. A process is named by its pid together with its start
// time, which a later process that reuses the pid does not share (start times count in
// clock ticks: a pid reused within the same tick, which takes a full cycle of the pid
// space in 10 ms, would pass for the first process). The verdict also records the
// executable the process ran, so that a process that executes another program is judged
// again. A change of the denied names drops every verdict.
// Internal to the file-system kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace platform::fskit {

class DeniedCallers {
 public:
  // Verdicts kept at most; when full, the kept ones are dropped and judged again.
  static constexpr size_t kMaxVerdicts = 4096;

  // Adds an executable file name (no folder), compared without regard to case.
  void add(const std::string& executable_name);
  // Whether requests from pid are refused. Never for 0 (the kernel itself) or 1 (init).
  bool is_denied(pid_t pid);

 private:
  struct Verdict {
    uint64_t start_time = 0;
    std::string executable;  // its file name as read, not folded
    bool denied = false;
  };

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
// when unknown.
std::string executable_file_name(pid_t pid);

}  // namespace platform::fskit
