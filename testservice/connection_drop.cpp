#include "testservice/connection_drop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace testservice {

namespace {

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The HTTP library does not hand its socket to handlers, so the connection is found by
// its two ports among the process's sockets: local port = the server's, peer port = the
// client's. The client side of the same connection (a test's own client in this
// process) has them the other way round and is not taken.
int find_socket(int local_port, int remote_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end) continue;
    struct stat st{};
    if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      found = int(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool drop_connection(const httplib::Request& req) {
  int fd = req.ssl ? SSL_get_fd(req.ssl) : find_socket(req.local_port, req.remote_port);
  if (fd < 0) return false;
  return ::shutdown(fd, SHUT_RDWR) == 0;
}

}  // namespace testservice

namespace testservice {

bool reset_connection(const httplib::Request& req) {
  int fd = req.ssl ? SSL_get_fd(req.ssl) : find_socket(req.local_port, req.remote_port);
  if (fd < 0) return false;
  // Disconnecting a TCP socket with an unspecified address aborts the connection with a
  // reset; the HTTP library then finds the socket dead and closes it.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  return ::connect(fd, &unspecified, sizeof unspecified) == 0;
}

}  // namespace testservice
