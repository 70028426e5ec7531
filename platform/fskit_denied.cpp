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

// The file name part of an executable link's target.
std::string link_file_name(const char* target, ssize_t n) {
  if (n <= 0) return {};
  std::string_view path(target, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.remove_suffix(deleted.size());
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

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
  return link_file_name(target, ::readlink(link, target, sizeof target));
}

std::string executable_file_name_at(int folder) {
  char target[PATH_MAX];
  return link_file_name(target, ::readlinkat(folder, "exe", target, sizeof target));
}

DeniedCallers::ProcessFolder::~ProcessFolder() { ::close(fd); }

bool DeniedCallers::still_runs(const ProcessFolder& folder, const std::string& executable) {
  // A process whose link cannot be read (another user's) is still the same one while its
  // folder answers.
  if (executable.empty()) return ::faccessat(folder.fd, "stat", F_OK, 0) == 0;
  return executable_file_name_at(folder.fd) == executable;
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
  Verdict kept;
  {
    std::lock_guard lock(mutex_);
    if (names_.empty()) return false;
    auto it = verdicts_.find(pid);
    if (it != verdicts_.end()) kept = it->second;
  }
  if (kept.folder && still_runs(*kept.folder, kept.executable)) return kept.denied;

  // The folder first: whatever is read after it belongs to its process or to a later
  // one, and a verdict on a later one fails the check above as soon as it is asked.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::shared_ptr<const ProcessFolder> folder = fd >= 0 ? std::make_shared<const ProcessFolder>(fd) : nullptr;
  auto stat = read_process_stat(pid);
  auto executable = folder ? executable_file_name_at(folder->fd) : std::string();
  std::vector<std::string> names;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    names = names_;
    generation = generation_;
  }
  bool denied = judge(pid, executable, stat ? stat->parent : 0, names);
  if (!stat || !folder) return denied;  // gone meanwhile: nothing to keep
  std::lock_guard lock(mutex_);
  if (generation != generation_) return denied;  // judged by names that changed meanwhile
  if (verdicts_.size() >= kMaxVerdicts && !verdicts_.contains(pid)) verdicts_.clear();
  verdicts_[pid] = Verdict{std::move(folder), std::move(executable), denied};
  return denied;
}

}  // namespace platform::fskit
