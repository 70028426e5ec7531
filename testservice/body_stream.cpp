#include "testservice/body_stream.h"


#include <strings.h>

namespace testservice {

BodyStream::BodyStream(const httplib::Request& req, const httplib::ContentReader& reader,
                       std::optional<size_t> cut, std::function<void()> at_cut, Pacer* pacer)
    : req_(req), reader_(reader), cut_(cut), at_cut_(std::move(at_cut)), pacer_(pacer) {}

bool BodyStream::read(const Sink& sink) {
  if (consumed_) return false;
  consumed_ = true;
  // A request without a length and not chunked has no body (the library would otherwise
  // wait for the peer to close).
  if (!req_.has_header("Content-Length") &&
      strcasecmp(req_.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0)
    return true;
  // The library would route a multipart body to its form parser (and fail without one);
  // hiding the Content-Type while reading gets the raw bytes. The request is the
  // library's own non-const object for this connection, restored before returning.
  auto& headers = const_cast<httplib::Headers&>(req_.headers);
  httplib::Headers hidden;
  for (auto it = headers.begin(); it != headers.end();) {
    if (strcasecmp(it->first.c_str(), "Content-Type") == 0) {
      hidden.insert(*it);
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  bool sink_refused = false;
  bool ok = reader_([&](const char* data, size_t size) {
    // After a refusal the rest is read and dropped, so that the connection stays in step
    // for the answer and the next request on it.
    if (sink_refused) {
      received_ += size;
      return true;
    }
    if (cut_) {
      size_t room = *cut_ > received_ ? size_t(*cut_ - received_) : 0;
      if (size >= room) {
        if (room > 0) sink(data, room);
        received_ += room;
        cut_done_ = true;
        if (at_cut_) at_cut_();
        return false;
      }
    }
    received_ += size;
    if (pacer_ && !pacer_->pass(size)) {
      cut_done_ = true;  // the service stops: end the connection
      return false;
    }
    if (!sink(data, size)) sink_refused = true;
    return true;
  });
  headers.insert(hidden.begin(), hidden.end());
  if (cut_done_) {
    broken_ = true;
    return false;
  }
  if (!ok) broken_ = true;
  return ok && !sink_refused;
}

bool BodyStream::drain() {
  if (consumed_) return !broken_;
  return read([](const char*, size_t) { return true; });
}

}  // namespace testservice
