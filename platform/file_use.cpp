#include "platform/file_use.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace {

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// What /proc/<pid>/fdinfo/<fd> tells of an open descriptor: its access mode, its mount and
// its inode. Reading it never reaches the file's own file system.
struct FdInfo {
  int mode = O_RDONLY;
  long mnt_id = -1;
  unsigned long long ino = 0;
  bool has_ino = false;  // "ino:" is there from Linux 5.14 on
};

FdInfo read_fdinfo(const std::string& fdinfo) {
  FdInfo info;
  std::ifstream in(fdinfo);
  std::string key;
  while (in >> key) {
    std::string value;
    in >> value;
    if (key == "flags:") info.mode = static_cast<int>(std::strtol(value.c_str(), nullptr, 8)) & O_ACCMODE;
    if (key == "mnt_id:") info.mnt_id = std::strtol(value.c_str(), nullptr, 10);
    if (key == "ino:") {
      info.ino = std::strtoull(value.c_str(), nullptr, 10);
      info.has_ino = true;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return info;
}

std::string link_target(const std::string& link) {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A writer that opens the file in the moment we hold the lease breaks it, and the kernel
// then signals SIGIO to us, whose default action ends the process: ignore it unless the
// program handles it itself.
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO))
      ::signal(SIGIO, SIG_IGN);
  });
}

}  // namespace

// Other programs' descriptors are matched by what their fdinfo and link say, never by a
// stat through them: that would wait as long as their file system does (a mount whose
// server does not answer).
WriterState open_for_writing_by_proc(const std::string& path) {
  const int self = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (self < 0) return WriterState::missing;
  struct stat target {};
  const bool regular = ::fstat(self, &target) == 0 && S_ISREG(target.st_mode);
  const FdInfo own = read_fdinfo("/proc/self/fdinfo/" + std::to_string(self));
  const std::string own_link = link_target("/proc/self/fd/" + std::to_string(self));
  ::close(self);
  if (!regular) return WriterState::missing;
  DIR* proc = ::opendir("/proc");
  if (!proc) return WriterState::none;
  WriterState result = WriterState::none;
  while (dirent* p = ::readdir(proc)) {
    if (!all_digits(p->d_name)) continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;  // gone, or not ours to see
    while (dirent* f = ::readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      const FdInfo info = read_fdinfo(base + "/fdinfo/" + f->d_name);
      if (info.mode != O_WRONLY && info.mode != O_RDWR) continue;
      const bool same = own.has_ino && info.has_ino
                            ? info.ino == target.st_ino && info.mnt_id == own.mnt_id
                            : !own_link.empty() && link_target(base + "/fd/" + f->d_name) == own_link;
      if (same) {
        result = WriterState::writing;
        break;
      }
    }
    ::closedir(fds);
    if (result == WriterState::writing) break;
  }
  ::closedir(proc);
  return result;
}

WriterState open_for_writing(const std::string& path, bool* readable) {
  if (readable) *readable = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return WriterState::missing;
    return open_for_writing_by_proc(path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return WriterState::missing;
  }
  if (readable) *readable = true;
  ignore_lease_breaks();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::close(fd);  // which ends the lease
    return WriterState::none;
  }
  const int err = errno;
  ::close(fd);
  if (err == EAGAIN) return WriterState::writing;
  return open_for_writing_by_proc(path);
}

}  // namespace platform::files
