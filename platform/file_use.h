// Whether a file is held open for writing by some process (in place of opening a file
// with a sharing mode that writers block).
//
// First a read lease (fcntl F_SETLEASE F_RDLCK), which the kernel refuses with EAGAIN
// while any process has the file open for writing; the lease is given back at once.
// Where a lease is refused for another reason (a file system without leases, a file of
// another owner without CAP_LEASE, leases switched off), the open descriptors of the
// processes we may inspect (/proc/<pid>/fd with their fdinfo flags) decide.
#pragma once

#include <string>

namespace platform::files {

enum class WriterState {
  none,     // nobody has it open for writing (that we can see)
  writing,  // some process has it open for writing
  missing,  // the file does not exist (or is not a regular file)
};

// Readable (when given) tells whether the file was opened for reading on the way.
WriterState open_for_writing(const std::string& path, bool* readable = nullptr);

// The /proc inspection alone (for tests and file systems without leases).
WriterState open_for_writing_by_proc(const std::string& path);

}  // namespace platform::files
