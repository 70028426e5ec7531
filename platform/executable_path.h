// The executable file a process runs, read from /proc.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform {

// Path of the executable that pid runs (the calling process for pid 0), from
// /proc/<pid>/exe; empty when the process is gone or not readable. Once the file was
// replaced or removed while running (a package upgrade does that), the kernel appends
// " (deleted)" to the path: that suffix is taken off, so the program keeps its name.
std::string executable_path(pid_t pid = 0);

}  // namespace platform
