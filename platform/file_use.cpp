#include "platform/file_use.h"

#include <cerrno>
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

// The access mode of an open descriptor from its fdinfo "flags:" line (octal).
int access_mode(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string value;
      in >> value;
      return static_cast<int>(std::strtol(value.c_str(), nullptr, 8)) & O_ACCMODE;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return O_RDONLY;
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

WriterState open_for_writing_by_proc(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return WriterState::missing;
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
      struct stat st {};
      if (::stat((base + "/fd/" + f->d_name).c_str(), &st) != 0) continue;
      if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
      const int mode = access_mode(base + "/fdinfo/" + f->d_name);
      if (mode == O_WRONLY || mode == O_RDWR) {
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

WriterState open_for_writing(const std::string& path) {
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
  ignore_lease_breaks();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    return WriterState::none;
  }
  const int err = errno;
  ::close(fd);
  if (err == EAGAIN) return WriterState::writing;
  return open_for_writing_by_proc(path);
}

}  // namespace platform::files
