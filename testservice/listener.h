// What the service's two listeners (the API and the storage host of direct uploads)
// have in common: the server object, one handler for every method, and the accept loop
// on a thread of its own.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace testservice {

// An HTTPS server with the certificate and key when cert_file is named, plain HTTP
// otherwise; nullptr when the certificate or key cannot be loaded.
std::unique_ptr<httplib::Server> make_server(const std::string& cert_file,
                                             const std::string& key_file);

// The one handler of every request; reader is set for the methods that carry a body.
using AnyRequestHandler = std::function<void(const httplib::Request& req,
                                             httplib::Response& res,
                                             const httplib::ContentReader* reader)>;

// Sends every path of every method to handler. Bodies come as a stream, so that uploads
// never sit whole in memory.
void route_every_request(httplib::Server& server, const AnyRequestHandler& handler);

// Runs the accept loop of a bound server on thread and waits (up to 5 s) until it runs.
void run_listener(httplib::Server& server, std::thread& thread);

}  // namespace testservice
