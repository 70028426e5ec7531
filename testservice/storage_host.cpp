/*
 * Runs a second HTTP(S) server that accepts direct-upload bodies and checks each request against
 * the open upload its path names. Requests that send Expect: 100-continue are checked before the
 * body. All others reach handle, which logs the request, applies any scripted fault, repeats the
 * checks and streams the body through BodyStream into an UploadWriter. Every path out of handle
 * past the early drops ends in the finish lambda, which records status, size and fault in the
 * service log.
 */
#include "testservice/storage_host.h"

#include "testservice/body_stream.h"
#include "testservice/connection_drop.h"
#include "testservice/listener.h"
#include "testservice/test_service.h"

#include <strings.h>

namespace testservice {

namespace {

std::string path_of(const httplib::Request& req) {
  // The path is the target up to the first '?', or the whole target when there is none.
  return req.target.substr(0, req.target.find('?'));
}

std::string query_of(const httplib::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain");
}

}  // namespace

StorageHost::StorageHost(TestService& service) : service_(service) {}

StorageHost::~StorageHost() { stop(); }

bool StorageHost::start(std::string* error) {
  const ServiceOptions& o = service_.options();
  server_ = make_server(o.cert_file, o.key_file);
  if (!server_) {
    if (error) *error = "cannot load the certificate or key for the storage host";
    return false;
  }
  // The listener gets its own pool of eight worker threads.
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  server_->set_keep_alive_timeout(o.keep_alive_seconds);
  // Refuse before the body when the client waits for "100 Continue".
  server_->set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        std::string why;
        int status = check(req, &why);
        // Returning 100 lets the client send its body; the request then reaches handle, which logs
        // it.
        if (!status) return 100;
        uint64_t seq = log_request(req);
        // The library writes this answer without a length of its own; an empty body with
        // an explicit length (and the reason in a header) lets the client end at once.
        res.status = status;
        res.set_header("X-Refused-Because", why);
        res.set_header("Content-Length", "0");
        res.set_header("Connection", "close");
        service_.log().finish(seq, status, "refused before the body");
        return status;
      });
  route_every_request(*server_, [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader* reader) {
    handle(req, res, reader);
  });
  int port = server_->bind_to_any_port(o.host);
  // The server is dropped on failure, so stop and the destructor do nothing afterwards.
  if (port <= 0) {
    if (error) *error = "cannot listen on " + o.host + " for the storage host";
    server_.reset();
    return false;
  }
  port_ = port;
  run_listener(*server_, thread_);
  return true;
}

void StorageHost::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

uint64_t StorageHost::log_request(const httplib::Request& req) {
  LoggedRequest entry;
  entry.method = req.method;
  entry.path = path_of(req);
  entry.headers = headers_for_log(req.headers);
  return service_.log().add(std::move(entry));
}

int StorageHost::check(const httplib::Request& req, std::string* why) const {
  auto r = service_.uploads().find_direct(path_of(req));
  // The checks run in a fixed order, so a request with several mismatches reports only the first.
  // The order is: unknown or closed upload 404, wrong verb 405, query or header mismatch 403,
  // missing length or chunked 411, length unequal to the size 400.
  if (!r || r->state != UploadRecord::State::Open) {
    *why = "no such upload";
    return 404;
  }
  if (req.method != r->direct_method) {
    *why = "this upload takes " + r->direct_method;
    return 405;
  }
  if (query_of(req) != r->direct_query) {
    *why = "the query does not match";
    return 403;
  }
  for (const auto& [name, value] : r->direct_headers) {
    if (req.get_header_value(name.c_str()) != value) {
      *why = "header " + name + " missing or wrong";
      return 403;
    }
  }
  if (!req.has_header("Content-Length") ||
      strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0) {
    *why = "Content-Length required";
    return 411;
  }
  if (req.get_header_value("Content-Length") != std::to_string(r->size)) {
    *why = "Content-Length differs from the announced size " + std::to_string(r->size);
    return 400;
  }
  return 0;
}

void StorageHost::handle(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
  const uint64_t arrived_after = service_.releases();
  uint64_t seq = log_request(req);
  service_.take_fault_file();
  std::optional<Fault> fault = service_.next_fault("", path_of(req), req.method);
  std::string fault_text = fault ? fault->describe() : std::string();
  if (fault && fault->stall.count() > 0 && !service_.stall(fault->stall, arrived_after)) {
    drop_connection(req);
    service_.log().finish(seq, 0, fault_text + ", service stopped");
    return;
  }
  bool reads_body = fault && (fault->kind == Fault::Kind::CutRequest ||
                              fault->kind == Fault::Kind::StopReading);
  // Close drops the connection at once. A body fault with no body to read is dropped too; both are
  // logged with status 0.
  if (fault && (fault->kind == Fault::Kind::Close || (reads_body && !reader))) {
    drop_connection(req);
    service_.log().finish(seq, 0, fault_text);
    return;
  }
  std::optional<BodyStream> body;
  std::optional<Pacer> pacer;
  if (reader) {
    std::optional<size_t> cut;
    std::function<void()> at_cut;
    if (reads_body) cut = fault->cut_after;
    if (fault && fault->kind == Fault::Kind::StopReading)
      at_cut = [this, pause = fault->pause] { service_.stall(pause); };
    // A nonzero upload rate paces the body reads, and the pacer's waits go through the service's
    // wait_until.
    if (uint64_t rate = service_.conditions().rate_up)
      pacer.emplace(rate, [this](std::chrono::steady_clock::time_point t) {
        return service_.wait_until(t);
      });
    body.emplace(req, *reader, cut, std::move(at_cut), pacer ? &*pacer : nullptr);
  }
  auto finish = [&] {
    // Unread body bytes are drained before the entry is finished, so the logged size counts
    // everything received.
    if (body && !body->consumed()) body->drain();
    if (body) service_.log().set_body_size(seq, body->received());
    // A broken body is logged with status 0, whatever res.status holds.
    if (body && body->broken()) {
      service_.log().finish(seq, 0, fault_text.empty() ? "body not received whole" : fault_text);
      if (body->cut()) {
        // A body left unread fills the socket's buffers: only a reset ends the sender's wait.
        if (fault && fault->kind == Fault::Kind::StopReading) reset_connection(req);
        else drop_connection(req);
      }
      return;
    }
    service_.log().finish(seq, res.status, fault_text);
  };

  if (fault && fault->kind == Fault::Kind::Status) {
    // A scripted status answers before any checks, and finish still drains its body.
    plain(res, fault->http_status, "scripted failure");
    return finish();
  }
  std::string why;
  if (!reader) {
    plain(res, 405, "uploads only");
    return finish();
  }
  // Checked again here because requests without Expect: 100-continue skip the earlier check.
  if (int status = check(req, &why)) {
    plain(res, status, why);
    return finish();
  }
  auto r = service_.uploads().find_direct(path_of(req));
  UploadWriter writer(service_.uploads(), r->code, 0, r->size);
  bool ok = body->read([&](const char* data, size_t size) { return writer.write(data, size); });
  bool flushed = writer.flush();
  if (body->broken()) return finish();
  // A short write, a failed flush or a byte count unlike the announced size answers 400 when the
  // writer went over its limit, and 500 otherwise.
  if (!ok || !flushed || writer.written() != r->size) {
    plain(res, writer.over_limit() ? 400 : 500, "the body was not stored whole");
    return finish();
  }
  // Only a whole stored body marks the upload as received directly.
  service_.uploads().modify(r->code, [](UploadRecord& u) { u.direct_received = true; });
  res.status = 200;
  res.set_header("ETag", "\"" + r->code + "\"");
  finish();
}

}  // namespace testservice
