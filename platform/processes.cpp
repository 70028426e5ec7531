#include "processes.h"

#include "executable_path.h"
#include "messages.h"
#include "program_search.h"
#include "text_case.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/close_range.h>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string_view>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform::processes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* hidden_variable = "VELMO_START_HIDDEN";

bool name_matches(const std::string& exe, std::string_view wanted) {
  auto e = fold_case(exe);
  auto w = fold_case(wanted);
  if (e == w) return true;
  return w.size() > 4 && w.ends_with(".exe") && e == w.substr(0, w.size() - 4);
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_signal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// A process held by a pidfd, opened only after it was checked to be ours and the same
// process as listed, so that signals never reach a process that took over its pid.
struct Target {
  pid_t pid = 0;
  int fd = -1;
  bool ended = false;
};

bool open_target(Target& t, std::uint64_t identity) {
  t.fd = pidfd_open(t.pid);
  if (t.fd < 0) return false;
  // Checked after opening: the pidfd now pins the process that had this pid.
  auto now = start_time(t.pid);
  if (now == 0 || (identity != 0 && now != identity) || !is_own(t.pid)) {
    ::close(t.fd);
    t.fd = -1;
    return false;
  }
  return true;
}

// Waits until every target has ended or the deadline passes.
void wait_ended(std::vector<Target>& targets, Clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Target*> open;
    for (auto& t : targets) {
      if (t.ended) continue;
      fds.push_back({t.fd, POLLIN, 0});
      open.push_back(&t);
    }
    if (fds.empty()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) open[i]->ended = true;
  }
}

int end_targets(std::vector<Target>& targets, std::chrono::milliseconds grace) {
  for (auto& t : targets)
    if (!pidfd_signal(t.fd, SIGTERM)) t.ended = (errno == ESRCH);
  wait_ended(targets, Clock::now() + grace);
  bool killed = false;
  for (auto& t : targets)
    if (!t.ended) killed = pidfd_signal(t.fd, SIGKILL) || killed;
  // SIGKILL cannot be refused; the wait only covers the kernel's clean-up.
  if (killed) wait_ended(targets, Clock::now() + std::chrono::seconds(10));
  int ended = 0;
  for (auto& t : targets) {
    ended += t.ended ? 1 : 0;
    ::close(t.fd);
  }
  return ended;
}

std::string find_in_path(const std::string& name) {
  return name.find('/') != std::string::npos ? name : find_program(name);
}

// Records written by the two forked processes to the starter: a tag and a number.
struct StartRecord {
  char tag;  // 'P': pid of the new program; 'E': errno of a failed step
  int value;
};

[[noreturn]] void child_fail(int fd, int err) {
  StartRecord r{'E', err};
  [[maybe_unused]] auto n = ::write(fd, &r, sizeof r);
  ::_exit(127);
}

}  // namespace

std::string executable_name(pid_t pid) {
  if (pid <= 0) return {};
  auto path = executable_path(pid);
  return path.empty() ? std::string() : std::filesystem::path(path).filename().string();
}

std::optional<Stat> read_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char file[32];
  std::snprintf(file, sizeof file, "/proc/%d/stat", static_cast<int>(pid));
  // Read with read(2): a process that ends while its file is read makes the read fail
  // with ESRCH, which a stream buffer would throw.
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The fields up to the start time fit with room to spare; the rest may be cut off.
  char buffer[1024];
  size_t used = 0;
  while (used < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view line(buffer, used);
  // The command name (field 2) may hold blanks and ')': the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  line.remove_prefix(close + 1);
  // Fields 3 (state) to 22 (start time).
  std::string_view fields[20];
  size_t count = 0;
  while (count < 20) {
    const auto begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    line.remove_prefix(begin);
    const auto end = line.find(' ');
    fields[count++] = line.substr(0, end);
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  if (count < 20 || fields[0].empty()) return std::nullopt;
  Stat stat;
  stat.state = fields[0].front();
  stat.parent = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
  stat.start_time = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return stat;
}

pid_t parent_pid(pid_t pid) {
  const auto stat = read_stat(pid);
  return stat ? stat->parent : 0;
}

std::uint64_t start_time(pid_t pid) {
  const auto stat = read_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return 0;
  return stat->start_time;
}

bool is_running(pid_t pid, std::uint64_t identity) {
  auto t = start_time(pid);
  return t != 0 && (identity == 0 || t == identity);
}

bool is_own(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1, saved = -1;
    fields >> real >> effective >> saved;
    if (!fields) return false;
    auto me = static_cast<long>(::getuid());
    return real == me && effective == me && saved == me;
  }
  return false;
}

std::vector<ListedProcess> list_processes_by_name(std::string_view name) {
  std::vector<ListedProcess> listed;
  if (name.empty()) return listed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto file = entry.path().filename().string();
    if (file.empty() || !std::all_of(file.begin(), file.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    auto pid = static_cast<pid_t>(std::strtol(file.c_str(), nullptr, 10));
    if (pid <= 0) continue;
    // Read first and checked again last: owner and name then belong to this process.
    const auto started = start_time(pid);
    if (started == 0 || !is_own(pid)) continue;
    auto exe = executable_name(pid);
    if (!exe.empty() && name_matches(exe, name) && start_time(pid) == started) listed.push_back({pid, started});
  }
  std::sort(listed.begin(), listed.end(), [](const ListedProcess& a, const ListedProcess& b) { return a.pid < b.pid; });
  return listed;
}

std::vector<pid_t> list_by_name(std::string_view name) {
  std::vector<pid_t> pids;
  for (const auto& p : list_processes_by_name(name)) pids.push_back(p.pid);
  return pids;
}

int end_by_name(std::string_view name, std::chrono::milliseconds grace, pid_t spare) {
  return end_listed(list_processes_by_name(name), grace, spare);
}

int end_listed(const std::vector<ListedProcess>& listed, std::chrono::milliseconds grace, pid_t spare) {
  const pid_t self = ::getpid();
  bool self_listed = false;
  std::vector<Target> targets;
  for (const auto& p : listed) {
    if (p.pid <= 0 || p.pid == spare) continue;
    if (p.pid == self) {
      self_listed = true;
      continue;
    }
    Target t{p.pid};
    // The start time from the listing: a pid reused since then is another process.
    if (p.start_time != 0 && open_target(t, p.start_time)) targets.push_back(t);
  }
  int ended = end_targets(targets, grace);
  if (self_listed) {
    ::kill(self, SIGTERM);
    ++ended;
  }
  return ended;
}

bool end_process(pid_t pid, std::chrono::milliseconds grace, std::uint64_t identity) {
  if (pid <= 0 || pid == ::getpid()) return false;
  std::vector<Target> targets{Target{pid}};
  if (!open_target(targets[0], identity)) return !is_running(pid, identity);
  return end_targets(targets, grace) == 1;
}

pid_t start(const std::vector<std::string>& argv, const StartOptions& options, int* error) {
  auto fail = [&](int err) {
    if (error) *error = err;
    return pid_t{0};
  };
  if (argv.empty() || argv[0].empty()) return fail(EINVAL);
  const std::string program = find_in_path(argv[0]);
  if (program.empty()) return fail(ENOENT);
  // A program that cannot run is told without a fork: the forked copies of this process
  // would only close its descriptors again, each close of a file on one of our own mounts
  // waiting for a drive that may be stopping.
  if (::access(program.c_str(), X_OK) != 0) return fail(errno);

  // Everything the forked processes need is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "VELMO_START_HIDDEN=", 19) != 0) env_store.emplace_back(*e);
  if (options.hidden) env_store.push_back(std::string(hidden_variable) + "=1");
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  const char* workdir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(errno);

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return fail(err);
  }
  if (middle == 0) {
    ::close(pipefd[0]);
    pid_t child = ::fork();
    if (child < 0) child_fail(pipefd[1], errno);
    if (child > 0) {
      StartRecord r{'P', child};
      [[maybe_unused]] auto n = ::write(pipefd[1], &r, sizeof r);
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // Descriptors opened without O_CLOEXEC by any library (a lock file, a socket) must
    // not live on in the new program.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    if (workdir && ::chdir(workdir) != 0) child_fail(pipefd[1], errno);
    ::execve(program.c_str(), args.data(), env.data());
    child_fail(pipefd[1], errno);
  }

  ::close(pipefd[1]);
  pid_t started = 0;
  int err = 0;
  StartRecord r{};
  for (;;) {
    auto n = ::read(pipefd[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.tag == 'P') started = r.value;
    if (r.tag == 'E') err = r.value;
  }
  ::close(pipefd[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (err != 0 || started <= 0) return fail(err != 0 ? err : ECHILD);
  return started;
}

bool started_hidden() {
  static const bool hidden = [] {
    const char* v = std::getenv(hidden_variable);
    bool on = v && std::string_view(v) == "1";
    ::unsetenv(hidden_variable);
    return on;
  }();
  return hidden;
}

std::uint64_t wait_for_window(std::string_view class_name, std::chrono::milliseconds timeout,
                              pid_t started) {
  const auto deadline = Clock::now() + timeout;
  const std::uint64_t identity = started > 0 ? start_time(started) : 0;
  for (;;) {
    if (auto h = messages::find_window(class_name)) return h;
    if (started > 0 && !is_running(started, identity)) return messages::find_window(class_name);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    messages::process_thread_messages(std::min(left, std::chrono::milliseconds(20)));
  }
}

}  // namespace platform::processes
