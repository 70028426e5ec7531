// The storage host of the direct upload: a second listener of the service, on a free
// port of its own, that takes the body of an upload whose doInitUpload offered the
// direct way.
//
// A request must use the verb, path, query and headers that the upload's
// "directuploaddata" named, with a Content-Length equal to the announced size (chunked
// bodies are refused). "Expect: 100-continue" is honoured: a request that fails these
// checks is refused before its body is sent. The body is streamed into the upload's
// data file; a whole body answers 200 with an ETag. Requests go to the service's log
// (paths "/bucket/<code>") and take faults scripted for those paths.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace testservice {

class TestService;

class StorageHost {
 public:
  explicit StorageHost(TestService& service);
  ~StorageHost();
  StorageHost(const StorageHost&) = delete;
  StorageHost& operator=(const StorageHost&) = delete;

  // Listens on a free port of the service's host (HTTPS with the service's certificate
  // when the service is secure).
  bool start(std::string* error);
  void stop();
  int port() const { return port_; }

 private:
  // The status that refuses the request (with the reason in *why), or 0 when it may go on.
  int check(const httplib::Request& req, std::string* why) const;
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  uint64_t log_request(const httplib::Request& req);

  TestService& service_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
};

}  // namespace testservice
