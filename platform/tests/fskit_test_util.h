// Helpers of the kit's tests: child processes, the mount table, and the watch that keeps
// a test's FUSE mounts from hanging the test run.
#pragma once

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

// The watch's script: $1 the test process, $2 the folder below which its mounts are, fd 3
// a pipe whose other end only the test process holds. Every 0.2 s it looks at the test
// process; once that is being killed (SIGKILL pending: ctest's time-out) or its main
// thread has ended while others live on, it aborts every FUSE connection mounted below
// the folder, and detaches those mounts. A thread waiting in a request of its own process's mount, which no thread
// answers any more, can then return, and the test ends as failed instead of hanging.
inline constexpr const char* kMountWatchScript = R"sh(
pid=$1 root=$2
abort_mounts() {
  local id parent devno fsroot point rest
  while read -r id parent devno fsroot point rest; do
    [[ $point == "$root"/* && " $rest" == *" - fuse"* ]] || continue
    echo 1 > "/sys/fs/fuse/connections/$(( (${devno%%:*} << 20) | ${devno##*:} ))/abort"
    umount -l "${point//\\040/ }"
  done < /proc/self/mountinfo
}
while :; do
  # A time-out goes on watching; the end of the pipe means the test process has ended.
  read -r -t 0.2 -u 3 _
  (( $? > 128 )) || exit 0
  [[ -r /proc/$pid/status ]] || exit 0
  state= pending=0
  while IFS=$': \t' read -r key value _; do
    case $key in
      State) state=$value ;;
      SigPnd|ShdPnd) pending=$(( pending | 16#$value )) ;;
    esac
  done < "/proc/$pid/status"
  if [[ $state == Z || $state == X ]] || (( pending & (1 << 8) )); then
    abort_mounts
    exit 0
  fi
done
)sh";

// Starts, once per process, the watch over this test process's FUSE mounts below the
// test root (VELMO_TEST_ROOT): a process of its own, which outlives a test process that
// cannot end. Real-mount fixtures call it before they mount.
inline void watch_test_mounts() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* root = std::getenv("VELMO_TEST_ROOT");
    if (!root || !fuse_control_mounted()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string pid = std::to_string(::getpid());
    const std::string folder = root;
    const char* argv[] = {"/bin/bash", "-c", kMountWatchScript, "velmo-mount-watch", pid.c_str(), folder.c_str(), nullptr};
    // Started through a child that ends at once, so that the watch is no child of the
    // test process (which may wait for any child of its own).
    const pid_t starter = ::fork();
    if (starter == 0) {
      if (::fork() != 0) _exit(0);
      // Its own session: a signal to the test's process group does not end it. No
      // output: ctest waits for every holder of the test's output to end.
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(fds[0], 3);
      ::execv(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    ::close(fds[0]);
    if (starter > 0) ::waitpid(starter, nullptr, 0);
    // fds[1] stays open for the life of this process (close-on-exec: programs the tests
    // start do not hold it).
  });
}

}  // namespace fskit_test
