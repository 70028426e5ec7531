// The service's WebDAV face: the same users and files over WebDAV (RFC 4918, class 1),
// so that WebDAV clients (davfs2, gvfs, rclone) can map and read the account's files.
//
// A listener of its own on a free port of the service's host (plain HTTP), because the
// API listener's server refuses methods it does not know. The account's root is at
// "/webdav/"; getApplianceInfo names that address ("velmodavendpoint").
//
// Methods: OPTIONS, PROPFIND (Depth 0 and 1; "infinity" is refused with 403), GET and
// HEAD (with a single "bytes=" range), PUT (streamed to disk), MKCOL, DELETE, MOVE and COPY
// (with Destination and Overwrite). A PUT carries no file time: the file's local time
// (fi_localtime) becomes the time of the request, as it does for a MOVE or COPY that
// replaces an item. Every request needs Basic authentication with a user of the
// service. Keep-alive connections, Content-Length or chunked bodies.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testservice {

class TestService;

class WebDavFace {
 public:
  explicit WebDavFace(TestService& service);
  ~WebDavFace();
  WebDavFace(const WebDavFace&) = delete;
  WebDavFace& operator=(const WebDavFace&) = delete;

  bool start(std::string* error);
  void stop();
  int port() const { return port_; }
  // "http://host:port/webdav/".
  std::string address() const;

  // The path of the account's root.
  static constexpr const char* kRootPath = "/webdav/";

  struct Connection;

 private:
  void accept_loop();
  void serve(Connection& c);

  TestService& service_;
  std::atomic<int> port_{0};
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // guards connections_; taken alone
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace testservice
