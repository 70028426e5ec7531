// The watch over one test process: a process of its own that outlives the test process
// and, once that is being killed (ctest's time-out sends SIGKILL) or has ended in any way,
// ends the programs the test started and frees the FUSE mounts below its folder.
//
// The programs of a test are told by a marker: the shared test main puts
// VELMO_TEST_PROCESS=<pid>:<random> into its environment before anything starts, so every
// program a test starts, and every program those start in turn (detached ones included),
// carries it, and no process of another test or of the user does. The watch itself runs
// without it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace test_process_watch {

inline constexpr const char* kMarkerVariable = "VELMO_TEST_PROCESS";

// The watch's script: $1 the test process, $2 the folder below which its mounts are
// (may be empty), $3 its marker, $4 "1" when the folder is the test process's own (no
// other process mounts below it), fd 3 a pipe whose other end only the test process holds.
//
// Every 0.2 s it looks at the test process. Once that is being killed (SIGKILL pending)
// or has ended while its parent has not taken its status (a zombie), it aborts every FUSE
// connection mounted below the folder and detaches those mounts, so that a thread waiting
// in a request of its own process's mount, which no thread answers any more, returns and
// the process can end; then it ends the marked programs, and frees the mounts they served.
// Once the pipe reports the end of the test process, however it ended, it ends the marked
// programs and, when the folder is the test's own, frees what is still mounted below it.
inline constexpr const char* kWatchScript = R"sh(
pid=$1 root=$2 marker=$3 own_root=$4
abort_mounts() {
  [[ -n $root ]] || return 0
  local id parent devno fsroot point rest
  while read -r id parent devno fsroot point rest; do
    [[ $point == "$root"/* && " $rest" == *" - fuse"* ]] || continue
    echo 1 > "/sys/fs/fuse/connections/$(( (${devno%%:*} << 20) | ${devno##*:} ))/abort"
    umount -l "${point//\\040/ }"
  done < /proc/self/mountinfo
}
# Sends signal $1 to each process whose environment carries the marker; whether any did.
signal_marked() {
  local file p v any=1
  while IFS= read -r file; do
    p=${file#/proc/} p=${p%/environ}
    # Looked at once more right before the signal: the process may have ended meanwhile.
    while IFS= read -r -d '' v; do
      if [[ $v == "$marker_line" ]]; then
        kill -s "$1" "$p" && any=0
        break
      fi
    done < "$file"
  done < <(grep -lzxF -- "$marker_line" /proc/[0-9]*/environ)
  return $any
}
# Asks the marked programs to end, waits up to 2 s, then kills what is left.
end_programs() {
  local round
  signal_marked TERM || return 0
  for round in {1..20}; do
    sleep 0.1
    signal_marked 0 || return 0
  done
  for round in {1..50}; do
    signal_marked KILL || return 0
    sleep 0.1
  done
}
marker_line="VELMO_TEST_PROCESS=$marker"
while :; do
  # A time-out goes on watching; the end of the pipe means the test process has ended.
  read -r -t 0.2 -u 3 _
  if (( $? <= 128 )); then
    end_programs
    [[ $own_root == 1 ]] && abort_mounts
    exit 0
  fi
  [[ -r /proc/$pid/status ]] || continue
  state= pending=0
  while IFS=$': \t' read -r key value _; do
    case $key in
      State) state=$value ;;
      SigPnd|ShdPnd) pending=$(( pending | 16#$value )) ;;
    esac
  done < "/proc/$pid/status"
  if [[ $state == Z || $state == X ]] || (( pending & (1 << 8) )); then
    abort_mounts
    end_programs
    abort_mounts
    exit 0
  fi
done
)sh";

// Starts, once per process, the watch over this test process: sets the marker into the
// environment and starts the watch without it. root is the folder below which the test's
// mounts are (empty: none), own_root whether only this process mounts below it. The shared
// test main calls it first thing; later calls do nothing.
inline void start(const std::string& root, bool own_root) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::random_device random;
    const std::string marker = std::to_string(::getpid()) + ":" + std::to_string(random()) + std::to_string(random());
    ::setenv(kMarkerVariable, marker.c_str(), 1);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string pid = std::to_string(::getpid());
    const char* argv[] = {"/bin/bash", "-c", kWatchScript, "velmo-test-watch", pid.c_str(), root.c_str(),
                          marker.c_str(), own_root ? "1" : "0", nullptr};
    // The watch's environment: ours without the marker.
    const std::string prefix = std::string(kMarkerVariable) + "=";
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
    env.push_back(nullptr);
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
      // dup2 onto itself keeps close-on-exec: the pipe may be fd 3 already.
      if (fds[0] == 3) ::fcntl(3, F_SETFD, 0);
      else ::dup2(fds[0], 3);
      ::execve(argv[0], const_cast<char**>(argv), env.data());
      _exit(127);
    }
    ::close(fds[0]);
    if (starter > 0) ::waitpid(starter, nullptr, 0);
    // fds[1] stays open for the life of this process (close-on-exec: programs the tests
    // start do not hold it).
  });
}

}  // namespace test_process_watch
