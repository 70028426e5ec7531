// Processes of the user: names, parents, listing, ending, starting.
//
// Only processes of our own user are ever listed or signalled: a process counts as ours
// when its real, effective and saved uid all equal our real uid (so even root never
// touches another user's program by name).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform::processes {

// File name (no folder) of the executable that pid runs, from /proc/<pid>/exe;
// empty when the process is gone or not readable.
std::string executable_name(pid_t pid);

// The fields of /proc/<pid>/stat that name a process: its state letter ('Z' or 'X' when it
// has ended and waits to be reaped), parent and start time in clock ticks since boot;
// nullopt when the process is gone.
struct Stat {
  char state = 0;
  pid_t parent = 0;
  std::uint64_t start_time = 0;
};
std::optional<Stat> read_stat(pid_t pid);

// Parent pid of pid from /proc/<pid>/stat; 0 when unknown.
pid_t parent_pid(pid_t pid);

// Start time of pid in clock ticks since boot (/proc/<pid>/stat); 0 when the process is
// gone or has ended and waits to be reaped. A pid and its start time name one process
// for good, even after the pid is reused.
std::uint64_t start_time(pid_t pid);

// Whether pid runs and, when identity is not 0, is still the process of that start time.
bool is_running(pid_t pid, std::uint64_t identity = 0);

// Whether pid is a process of our own user (real, effective and saved uid are ours).
bool is_own(pid_t pid);

// Our own user's running processes whose executable file name equals name, compared
// without regard to case; a name given with ".exe" also matches the executable without
// it ("Velmo.Edit.exe" finds Velmo.Edit). Includes the calling process. Sorted by pid.
std::vector<pid_t> list_by_name(std::string_view name);

// A process as listed: its pid and the start time read while listing, which together
// name that one process even after the pid was reused.
struct ListedProcess {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const ListedProcess&) const = default;
};

// list_by_name with the start time of each process.
std::vector<ListedProcess> list_processes_by_name(std::string_view name);

// Ends the processes of list_by_name(name), except spare (0: spare none): SIGTERM to
// each, wait up to grace for them to exit, then SIGKILL to those left and wait for them.
// The calling process, when it matches and is not spared, gets its SIGTERM last and the
// call does not wait for it. Signals go through pidfds, so a pid reused meanwhile is never
// hit. Returns the number of processes that were ended (0 when none matched).
int end_by_name(std::string_view name, std::chrono::milliseconds grace = std::chrono::seconds(5),
                pid_t spare = 0);

// What end_by_name does once it has listed: ends the listed processes that still run
// with the start time they were listed with; a pid that now names another process
// (ended and reused since the listing) is left alone.
int end_listed(const std::vector<ListedProcess>& listed, std::chrono::milliseconds grace = std::chrono::seconds(5),
               pid_t spare = 0);

// The same for one process, which must be ours and, when identity is not 0, still the
// process of that start time. Returns whether it has ended.
bool end_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5),
                 std::uint64_t identity = 0);

struct StartOptions {
  // Ask the program to start without showing a window: the child gets the environment
  // variable VELMO_START_HIDDEN=1, which it reads with started_hidden(). Our programs
  // also receive their "/tray" switch as an argument where the suite passes one.
  bool hidden = false;
  // Working folder of the new program; empty keeps ours.
  std::string working_dir;
};

// Starts argv[0] with the arguments argv (no shell is involved, nothing is parsed). A
// program name without "/" is looked up in PATH. The program is detached (double fork):
// it is not our child and needs no reaping. Returns its pid, or 0 when it could not be
// started (error then holds errno: ENOENT for a missing program, EACCES, ...).
pid_t start(const std::vector<std::string>& argv, const StartOptions& options = {},
            int* error = nullptr);

// Whether this program was started with StartOptions::hidden. The variable is removed
// from our environment on the first call, so that programs we start do not inherit it.
bool started_hidden();

// Waits until a window of class_name is reachable (messages::find_window) and returns its
// handle; 0 on time-out. When started is not 0 (the pid that start() returned) and that
// program ends first, looks once more and returns what it finds: a second instance that
// hands over to a running one ends at once. The calling thread's messages are processed
// meanwhile (messages::process_thread_messages).
std::uint64_t wait_for_window(std::string_view class_name, std::chrono::milliseconds timeout,
                              pid_t started = 0);

}  // namespace platform::processes
