// Helpers of the client-core tests: a fake clock for the session rules, a client pointed
// at an in-process test service, a raw loopback server for answers the service does not
// give (a proxy that refuses every credential, a HEAD without length) and tinyproxy.
#pragma once

#include "client/tarvik_api.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tarvik_test {

// Moves time on by each pause instead of waiting; records the pauses.
class FakeClock : public TTarvikClock {
 public:
  TDateTime Now() override;
  std::chrono::milliseconds PauseLength(std::chrono::milliseconds Rule) override;
  void Advance(std::chrono::seconds Seconds);
  std::vector<std::chrono::milliseconds> Pauses();
  // Called on the pausing thread at each pause.
  std::function<void(std::chrono::milliseconds)> OnPause;

 private:
  std::mutex lock_;  // guards the two below
  TDateTime now_ = ::Now();
  std::vector<std::chrono::milliseconds> pauses_;
};

// Session values for a client of address (account user/password; both may be empty).
void PointAt(const std::string& Address, const std::string& User = {},
             const std::string& Password = {});

// Records every OnStatus text and result.
struct StatusLog {
  std::mutex lock;  // guards texts
  std::vector<std::pair<std::string, TResultType>> texts;
  void Attach(TTarvik& Client);
  std::vector<std::string> Texts();
};

// Accepts connections one after another on 127.0.0.1; the handler gets the socket and
// the request head and writes the answer; the socket is closed after.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::string& head)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};
void WriteAll(int fd, const std::string& bytes);

std::uint16_t FreePort();

// tinyproxy on a free loopback port with "BasicAuth user password".
class Tinyproxy {
 public:
  Tinyproxy(const std::string& dir, const std::string& user, const std::string& password);
  ~Tinyproxy();
  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarvik_test
