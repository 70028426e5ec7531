// The programs' sockets: which programs listen, connecting to one (ours only), and one
// request with its reply.
#include "message_internals.h"

#include "folders.h"
#include "processes.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <deque>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <utility>

namespace platform::messages {
namespace internal {

std::string socket_dir() {
  std::string dir;
  try {
    dir = folders::runtime_dir() + "/msg";
  } catch (const folders::UnsafeFolder&) {
    return {};  // logged by folders
  }
  if (!folders::ensure_private_dir(dir)) return {};
  return dir;
}

std::string socket_name(pid_t pid, std::uint64_t start) {
  return std::to_string(pid) + "-" + std::to_string(start) + ".sock";
}

namespace {

// The pid and start a socket's file name names; none for any other name.
std::optional<std::pair<pid_t, std::uint64_t>> parse_socket_name(const std::string& name) {
  unsigned long pid = 0;
  unsigned long long start = 0;
  char tail[8] = {};
  if (std::sscanf(name.c_str(), "%lu-%llu.%7s", &pid, &start, tail) != 3 || std::string(tail) != "sock" ||
      socket_name(static_cast<pid_t>(pid), start) != name)
    return std::nullopt;
  return std::pair{static_cast<pid_t>(pid), std::uint64_t(start)};
}

}  // namespace

std::vector<Program> list_programs(const std::string& dir) {
  std::vector<Program> programs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto named = parse_socket_name(entry.path().filename().string());
    if (!named) continue;
    Program p{named->first, named->second, entry.path().string()};
    if (processes::is_running(p.pid, p.start))
      programs.push_back(std::move(p));
    else
      ::unlink(p.path.c_str());
  }
  std::sort(programs.begin(), programs.end(),
            [](const Program& a, const Program& b) { return std::tie(a.start, a.pid) < std::tie(b.start, b.pid); });
  return programs;
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

namespace {

// Connects to a program's socket; the socket must be ours and be served by that very
// process. A full connection queue is retried until the deadline.
int connect_to(const Program& p, Clock::time_point deadline) {
  struct stat st {};
  if (::lstat(p.path.c_str(), &st) != 0) return -1;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != own_uid()) {
    log("ignored " + p.path + ": not a socket of ours");
    return -1;
  }
  sockaddr_un addr;
  if (!fill_address(addr, p.path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && Clock::now() < deadline) {
      ::poll(nullptr, 0, 5);
      continue;
    }
    if (errno == EAGAIN) log("program " + std::to_string(p.pid) + " takes no messages (queue full)");
    ::close(fd);
    return -1;
  }
  auto cred = peer_of(fd);
  if (!cred || cred->uid != own_uid() || cred->pid != p.pid) {
    log("refused to talk to " + p.path + ": served by another process or user");
    ::close(fd);
    return -1;
  }
  return fd;
}

bool expects_reply(wire::Kind k) { return k == wire::Kind::copy_data || k == wire::Kind::find; }

// Connections kept for the next request to the same program: a connection, its peer
// check and the listener's accept for every message cost more than the message. A
// socket's path names its program's pid and start, so a program started anew is never
// reached through an older one's. A connection is taken out for one request and its
// reply, and comes back only when that exchange ended whole (a reply that came too late
// would answer the next request otherwise).
constexpr std::size_t max_kept = 8;
using KeptList = std::deque<std::pair<std::string, int>>;
std::mutex kept_lock;
KeptList* kept = nullptr;  // never destroyed: outlives static destructors

// A child of fork() leaves its parent's connections alone (they close at its exec).
void forget_kept_in_child() {
  new (&kept_lock) std::mutex;  // another thread of the parent may have held it
  kept = new KeptList;
}

KeptList& kept_list() {
  static const bool once = [] {
    kept = new KeptList;
    ::pthread_atfork(nullptr, nullptr, forget_kept_in_child);
    return true;
  }();
  (void)once;
  return *kept;
}

// A kept connection to that socket that still stands, or -1. One that shows anything to
// read (the program closed it, or ended) is closed.
int take_kept(const std::string& path) {
  std::lock_guard lock(kept_lock);
  auto& list = kept_list();
  for (auto it = list.rbegin(); it != list.rend();) {
    if (it->first != path) {
      ++it;
      continue;
    }
    const int fd = it->second;
    it = decltype(it)(list.erase(std::next(it).base()));
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// The program of pid with a kept connection: the socket's name gives its start and the
// connection's peer was checked as it was made, so neither the folder nor the process
// needs a look for each message (they were a dozen system calls). Whether the connection
// still stands is seen as it is taken (exchange looks the pid up again if not).
std::optional<Program> kept_program(pid_t pid) {
  std::lock_guard lock(kept_lock);
  const auto& list = kept_list();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const auto named = parse_socket_name(std::filesystem::path(it->first).filename().string());
    if (named && named->first == pid) return Program{pid, named->second, it->first, true};
  }
  return std::nullopt;
}

// The program of pid as /proc and the socket folder tell it.
Program program_of_process(pid_t pid) {
  auto start = processes::start_time(pid);
  auto dir = socket_dir();
  if (start == 0 || dir.empty()) return {};
  return Program{pid, start, dir + "/" + socket_name(pid, start)};
}

void give_back(const std::string& path, int fd) {
  std::lock_guard lock(kept_lock);
  auto& list = kept_list();
  list.emplace_back(path, fd);
  if (list.size() > max_kept) {
    ::close(list.front().second);
    list.pop_front();
  }
}

}  // namespace

std::optional<wire::Reply> exchange(const Program& known, const wire::Request& request, Clock::time_point deadline,
                                    bool serve) {
  auto frame = wire::encode(request);
  if (frame.empty()) return std::nullopt;
  Program p = known;
  int fd = take_kept(p.path);
  if (fd < 0 && p.by_connection) {
    // The program its connection named has ended (or closed it): the pid may be another's.
    p = program_of_process(p.pid);
    if (p.pid == 0) return std::nullopt;
  }
  bool kept = fd >= 0;
  if (fd < 0) fd = connect_to(p, deadline);
  if (fd < 0) return std::nullopt;
  std::optional<RewakeLater> rewake;
  if (serve) rewake.emplace(thread_state());
  std::size_t sent = 0;
  while (sent < frame.size()) {
    auto n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && wait_fd(fd, POLLOUT, deadline, serve)) {
      continue;
    } else if (kept && sent == 0 && (errno == EPIPE || errno == ECONNRESET)) {
      // The program closed the kept connection just now, before any of this request:
      // a new connection carries it.
      ::close(fd);
      kept = false;
      fd = connect_to(p, deadline);
      if (fd < 0) return std::nullopt;
    } else {
      ::close(fd);
      return std::nullopt;
    }
  }
  if (!expects_reply(request.kind)) {
    give_back(p.path, fd);
    return wire::Reply{wire::Status::answered, 0};
  }
  std::string buf;
  char chunk[wire::reply_size];
  // The program needs a moment for its answer: a read at once would only hear "not yet".
  if (!wait_fd(fd, POLLIN, deadline, serve)) {
    ::close(fd);
    return std::nullopt;
  }
  while (buf.size() < wire::reply_size) {
    auto n = ::recv(fd, chunk, wire::reply_size - buf.size(), 0);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && wait_fd(fd, POLLIN, deadline, serve)) {
      continue;
    } else {
      break;  // closed without an answer, or out of time
    }
  }
  auto reply = wire::decode_reply(buf);
  if (reply && buf.size() == wire::reply_size)
    give_back(p.path, fd);
  else
    ::close(fd);
  return reply;
}

Program program_of(pid_t pid) {
  if (auto known = kept_program(pid)) return *known;
  return program_of_process(pid);
}

}  // namespace internal

}  // namespace platform::messages
