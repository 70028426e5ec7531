// Real servers on loopback for the HTTP tests of the platform and of the client: an
// httplib server on a thread, a raw socket server that answers with exact bytes, a test
// CA made at run time, and a tinyproxy process with Basic authentication. Test code only
// (the library velmo_test_support).
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace http_test {

// A loopback port nobody listens on right now.
std::uint16_t free_port();

// httplib server (plain or TLS) listening on 127.0.0.1 on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server);
  LoopbackServer() : LoopbackServer(std::make_unique<httplib::Server>()) {}
  ~LoopbackServer();
  httplib::Server& http() { return *server_; }
  std::uint16_t port() const { return port_; }
  void start();  // after the handlers are set

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Accepts connections one after another; the handler gets the socket and the request
// head (up to the blank line) and writes whatever it likes; the socket is closed after.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::string& head)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void run();
  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

void write_all(int fd, const std::string& bytes);

// A CA and a server certificate for the address 127.0.0.1 only, as PEM files.
struct TestCa {
  std::string ca_file;      // the CA certificate
  std::string cert_file;    // server certificate signed by the CA (SAN IP:127.0.0.1)
  std::string key_file;     // its key
  static TestCa create(const std::string& dir, const std::string& name);
};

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

// Deterministic bytes for bodies.
std::string pattern(std::size_t size);

}  // namespace http_test
