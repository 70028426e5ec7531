#include "fskit_denied.h"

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
  if (pid <= 0) return std::nullopt;
  char file[32];
  std::snprintf(file, sizeof file, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The fields up to the start time fit with room to spare; the rest may be cut off.
  char buffer[1024];
  size_t used = 0;
  while (used < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view line(buffer, used);
  // The command name (field 2) may hold blanks and ')': the fields start after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  line.remove_prefix(close + 1);
  // Fields 3 (state) to 22 (start time).
  std::string_view fields[20];
  size_t count = 0;
  while (count < 20) {
    auto begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    line.remove_prefix(begin);
    auto end = line.find(' ');
    fields[count++] = line.substr(0, end);
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  if (count < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  ProcessStat stat;
  stat.parent = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
  stat.start_time = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return stat;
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
