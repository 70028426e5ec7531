// A small program the kit's tests start as another process: it makes one request on
// a mounted drive and exits with 0 or the errno it got (or the Windows code of an
// install error).
//   fskit_probe stat|read|list|create PATH
//   fskit_probe spawn PROGRAM ARGS...     (exit code of the child)
//   fskit_probe install|uninstall PRODUCT
#include "platform/fskit_errors.h"
#include "platform/fskit_module.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  std::string op = argv[1];
  const char* path = argv[2];
  if (op == "stat") {
    struct stat st {};
    return ::stat(path, &st) == 0 ? 0 : errno;
  }
  if (op == "read") {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) return errno;
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
    return 0;
  }
  if (op == "list") {
    DIR* dir = ::opendir(path);
    if (!dir) return errno;
    while (::readdir(dir)) {
    }
    ::closedir(dir);
    return 0;
  }
  if (op == "create") {
    int fd = ::open(path, O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  if (op == "spawn") {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 101;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
  }
  if (op == "install" || op == "uninstall") {
    bool reboot = false;
    try {
      if (op == "install") platform::fskit::install(path, reboot);
      else platform::fskit::uninstall(path, reboot);
    } catch (const platform::fskit::Error& e) {
      return static_cast<int>(e.code() & 0xff);
    }
    return 0;
  }
  return 100;
}
