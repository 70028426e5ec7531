#include "testservice/listener.h"

#include <chrono>

namespace testservice {

std::unique_ptr<httplib::Server> make_server(const std::string& cert_file,
                                             const std::string& key_file) {
  std::unique_ptr<httplib::Server> server;
  if (cert_file.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    auto ssl = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    if (!ssl->is_valid()) return nullptr;
    server = std::move(ssl);
  }
  // An answer's last segment must not wait for the client's delayed acknowledgement
  // (about 40 ms on every reused connection).
  server->set_tcp_nodelay(true);
  return server;
}

void route_every_request(httplib::Server& server, const AnyRequestHandler& handler) {
  // "[\s\S]*" also matches paths holding decoded line breaks, which "." would not.
  const char* any = R"([\s\S]*)";
  auto h = [handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, res, nullptr);
  };
  auto hr = [handler](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { handler(req, res, &reader); };
  server.Get(any, h).Options(any, h);
  server.Post(any, hr).Put(any, hr).Delete(any, hr).Patch(any, hr);
}

void run_listener(httplib::Server& server, std::thread& thread) {
  thread = std::thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace testservice
