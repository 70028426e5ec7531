// A small program the kit's tests start as another process: it makes one request on
// a mounted drive and exits with 0 or the errno it got (or the Windows code of an
// install error).
//   fskit_probe stat|read|list|create PATH
//   fskit_probe spawn PROGRAM ARGS...     (exit code of the child)
//   fskit_probe spawn-at PID PROGRAM ARGS...
//                          the same with the child at that pid (root only): 104 when the
//                          pid is taken, 105 when it cannot be chosen here
//   fskit_probe serve      prints "ready", then serves one request per line of standard
//                          input (words separated by tabs), each answered with a line
//                          holding its result; "exec PROGRAM ARGS..." runs PROGRAM in
//                          this process (same pid)
//   fskit_probe install|uninstall PRODUCT
#include "platform/fskit_errors.h"
#include "platform/fskit_module.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <linux/sched.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::vector<char*> argv_of(std::vector<std::string>& words, size_t first) {
  std::vector<char*> argv;
  for (size_t i = first; i < words.size(); ++i) argv.push_back(words[i].data());
  argv.push_back(nullptr);
  return argv;
}

int exit_code(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

int request(std::vector<std::string> words) {
  if (words.size() < 2) return 100;
  const std::string& op = words[0];
  const char* path = words[1].c_str();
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
    auto argv = argv_of(words, 1);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 101;
    return exit_code(pid);
  }
  if (op == "spawn-at" && words.size() > 2) {
    pid_t want = static_cast<pid_t>(std::strtol(path, nullptr, 10));
    auto argv = argv_of(words, 2);
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&want);
    args.set_tid_size = 1;
    long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid < 0) return errno == EEXIST ? 104 : 105;
    return exit_code(static_cast<pid_t>(pid));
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

void serve() {
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::vector<std::string> words;
    for (size_t pos = 0; pos <= line.size();) {
      auto tab = line.find('\t', pos);
      if (tab == std::string::npos) tab = line.size();
      words.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    if (words[0] == "exec" && words.size() > 1) {
      auto argv = argv_of(words, 1);
      execv(argv[0], argv.data());
      std::printf("127\n");
    } else {
      std::printf("%d\n", request(words));
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "serve") {
    serve();
    return 0;
  }
  if (argc < 3) return 100;
  return request(std::vector<std::string>(argv + 1, argv + argc));
}
