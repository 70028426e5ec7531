#include "fskit_denied.h"

#include "processes.h"
#include "text_case.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace platform::fskit {

namespace {

// Parents followed at most: far more than real chains have, and a bound for a walk
// that races with processes ending and pids being reused.
constexpr int kMaxDepth = 64;

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  const auto stat = processes::read_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return ProcessStat{stat->parent, stat->start_time};
}

std::string executable_file_name(pid_t pid) {
  if (pid <= 0) return {};
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0) return {};
  std::string_view path(target, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.remove_suffix(deleted.size());
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

void DeniedCallers::add(const std::string& executable_name) {
  std::lock_guard lock(mutex_);
  names_.push_back(fold_case(executable_name));
  ++generation_;
  verdicts_.clear();
}

bool DeniedCallers::judge(pid_t pid, const std::string& executable, pid_t parent,
                          const std::vector<std::string>& names) {
  auto denied = [&](const std::string& name) {
    return !name.empty() && std::find(names.begin(), names.end(), fold_case(name)) != names.end();
  };
  if (denied(executable)) return true;
  // The parents: a denied program's children, and theirs, are denied too.
  pid = parent;
  for (int depth = 1; pid > 1 && depth < kMaxDepth; ++depth) {
    if (denied(executable_file_name(pid))) return true;
    auto stat = read_process_stat(pid);
    if (!stat) break;
    pid = stat->parent;
  }
  return false;
}

bool DeniedCallers::is_denied(pid_t pid) {
  if (pid <= 1) return false;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (names_.empty()) return false;
    generation = generation_;
  }
  // The start time first: whatever is read after it belongs to that process or to a
  // later one, and a later one never matches this start time.
  auto stat = read_process_stat(pid);
  auto executable = executable_file_name(pid);
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    if (stat && generation == generation_) {
      auto it = verdicts_.find(pid);
      if (it != verdicts_.end() && it->second.start_time == stat->start_time && it->second.executable == executable)
        return it->second.denied;
    }
    names = names_;
    generation = generation_;
  }
  bool denied = judge(pid, executable, stat ? stat->parent : 0, names);
  if (!stat) return denied;  // gone meanwhile: nothing to keep
  std::lock_guard lock(mutex_);
  if (generation != generation_) return denied;  // judged by names that changed meanwhile
  if (verdicts_.size() >= kMaxVerdicts && !verdicts_.contains(pid)) verdicts_.clear();
  verdicts_[pid] = Verdict{stat->start_time, std::move(executable), denied};
  return denied;
}

}  // namespace platform::fskit
