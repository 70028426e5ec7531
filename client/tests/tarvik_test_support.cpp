#include "client/tests/tarvik_test_support.h"

#include "client/tarvik_api_settings.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvik_test {

TDateTime FakeClock::Now() {
  std::lock_guard l(lock_);
  return now_;
}

std::chrono::milliseconds FakeClock::PauseLength(std::chrono::milliseconds Rule) {
  {
    std::lock_guard l(lock_);
    pauses_.push_back(Rule);
    now_ += double(Rule.count()) / 86400000.0;
  }
  if (OnPause) OnPause(Rule);
  return std::chrono::milliseconds(0);
}

void FakeClock::Advance(std::chrono::seconds Seconds) {
  std::lock_guard l(lock_);
  now_ += double(Seconds.count()) / 86400.0;
}

std::vector<std::chrono::milliseconds> FakeClock::Pauses() {
  std::lock_guard l(lock_);
  return pauses_;
}

void PointAt(const std::string& Address, const std::string& User, const std::string& Password) {
  InitializeTarvikAPI();
  auto s = LockSession();
  s->LoginInfo = TLoginInfo{};
  s->LoginInfo.Address = Address;
  s->LoginInfo.UserName = User;
  s->LoginInfo.Password = Password;
  s->TemporaryAuthToken.clear();
  s->SessionToken.clear();
  s->SessionTokenTime = 0;
  ParseServerAddress();
}

void StatusLog::Attach(TTarvik& Client) {
  Client.OnStatus = [this](TTarvik*, const std::string& text, TResultType result) {
    std::lock_guard l(lock);
    texts.emplace_back(text, result);
  };
}

std::vector<std::string> StatusLog::Texts() {
  std::lock_guard l(lock);
  std::vector<std::string> out;
  for (auto& [t, r] : texts) out.push_back(t);
  return out;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe(stop_pipe_) != 0) return;
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      handler_(fd, head);
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  });
}

RawServer::~RawServer() {
  if (stop_pipe_[1] >= 0 && ::write(stop_pipe_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

namespace {

bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Tinyproxy::Tinyproxy(const std::string& dir, const std::string& user,
                     const std::string& password) {
  port_ = FreePort();
  const std::string conf = dir + "/tinyproxy.conf";
  {
    std::ofstream out(conf);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
        << "LogLevel Warning\nLogFile \"" << dir << "/tinyproxy.log\"\n"
        << "BasicAuth " << user << " " << password << "\n";
  }
  std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!can_connect(port_)) {
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace tarvik_test
