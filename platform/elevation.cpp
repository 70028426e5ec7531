/*
 * Runs a program as administrator by spawning pkexec as a child and polling until pkexec either
 * ends or has turned into the program, which shows in the child's kernel command name. The
 * process-wide Elevator sits in a shared_ptr under a mutex and is created as a PkexecElevator on
 * first use. The free run_elevated forwards to it. While polling, the calling thread keeps
 * handling Qt events or its thread messages.
 */
#include "elevation.h"

#include "main_thread.h"
#include "messages.h"
#include "program_search.h"

#include <QCoreApplication>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform::elevation {
namespace {

using namespace std::chrono_literals;

std::mutex g_lock;  // guards g_elevator; taken after no other lock
std::shared_ptr<Elevator> g_elevator;

// Empty when the program cannot be found or resolved, so run_elevated fails before spawning
// anything. realpath needs the file to exist and resolves symbolic links.
std::string absolute_program(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) {
    char resolved[PATH_MAX];
    if (!::realpath(program.c_str(), resolved)) return {};
    return resolved;
  }
  return find_program(program);
}

// The kernel's command name of pid (the first 15 bytes of its executable's name).
std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // Stays empty when the /proc file could not be opened, for instance because the process is gone.
  std::getline(in, name);
  return name;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One short wait that keeps the calling thread's windows (and the GUI) alive.
void wait_a_little() {
  // Qt events may only be processed on the main thread of a running application; any other thread
  // waits on its own messages.
  if (QCoreApplication::instance() && is_main_thread()) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(20ms);
  } else {
    messages::process_thread_messages(20ms);
  }
}

}  // namespace

PkexecElevator::PkexecElevator(std::string pkexec) : pkexec_(std::move(pkexec)) {}

bool PkexecElevator::run_elevated(const std::string& program, const std::vector<std::string>& args) {
  const std::string target = absolute_program(program);
  if (target.empty()) return false;

  // The first element doubles as pkexec's own argv[0].
  std::vector<std::string> argv{pkexec_, target};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // The child starts with no blocked signals and every signal at its default action, so blocked or
  // ignored signals of this process do not reach pkexec and the program.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Descriptors some library opened without O_CLOEXEC must not reach a root program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, pkexec_.c_str(), &actions, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;

  // The kernel keeps at most 15 bytes of a command name, so pkexec's name is cut the same way
  // before comparing: "/usr/bin/pkexec" gives "pkexec".
  const std::string pkexec_comm = base_name(pkexec_).substr(0, 15);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Ended by a signal counts as not started.
      if (!WIFEXITED(status)) return false;
      const int code = WEXITSTATUS(status);
      // Exit 126 or 127 gives false. Any other code, such as 0 or 1 from a program that already
      // ran and ended, gives true.
      return code != 126 && code != 127;
    }
    if (r < 0 && errno != EINTR) return false;
    if (r == 0) {
      const std::string comm = command_name(pid);
      // An empty name means /proc could not be read this round, so the loop tries again rather
      // than deciding.
      if (!comm.empty() && comm != pkexec_comm) {
        // Handed over: the program now runs in the child; reap it whenever it ends.
        std::thread([pid] {
          int st = 0;
          while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
        }).detach();
        return true;
      }
    }
    // Each round waits about 20 ms.
    wait_a_little();
  }
}

void set_elevator(std::shared_ptr<Elevator> e) {
  std::lock_guard lock(g_lock);
  // nullptr clears the slot, so the next elevator() creates a fresh PkexecElevator.
  g_elevator = std::move(e);
}

std::shared_ptr<Elevator> elevator() {
  std::lock_guard lock(g_lock);
  // The pkexec default is created under the lock, so concurrent first callers share one instance.
  if (!g_elevator) g_elevator = std::make_shared<PkexecElevator>();
  return g_elevator;
}

bool run_elevated(const std::string& program, const std::vector<std::string>& args) {
  return elevator()->run_elevated(program, args);
}

}  // namespace platform::elevation
