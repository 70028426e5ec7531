// Processes of the user: names, parents, listing, ending, starting.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform::processes {

// File name (no folder) of the executable that pid runs, from /proc/<pid>/exe;
// empty when the process is gone or not readable.
std::string executable_name(pid_t pid);

// Parent pid of pid from /proc/<pid>/stat; 0 when unknown.
pid_t parent_pid(pid_t pid);

}  // namespace platform::processes
