// A request body read in the blocks it arrives in, for handlers that must not hold a
// large upload in memory.
//
// The HTTP library hands multipart bodies only to its own form parser; this reader gets
// the raw bytes of any body (multipart included), so that the upload handlers check the
// framing themselves. A scripted cut stops reading after a number of body bytes; the
// caller then keeps what it got, notes the outcome and drops the connection, in that
// order, so that a client that sees the connection end finds the bytes saved.
#pragma once

#include "testservice/network_conditions.h"

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace testservice {

class BodyStream {
 public:
  using Sink = std::function<bool(const char* data, size_t size)>;

  // cut: stop once this many body bytes were passed on (cut() tells the caller to drop
  // the connection); at_cut runs then, before read() returns (a stop-reading fault waits
  // there with the rest unread). pacer: holds the reading to a byte rate.
  BodyStream(const httplib::Request& req, const httplib::ContentReader& reader,
             std::optional<size_t> cut = std::nullopt, std::function<void()> at_cut = {},
             Pacer* pacer = nullptr);

  // Passes the body to sink block by block. True when the whole body was read and the
  // sink took every block; false when the peer went away, the sink refused a block (the
  // rest is then read and dropped, and the sink sees no more) or a scripted cut ended the
  // connection (see cut() and broken()). Reads at most once.
  bool read(const Sink& sink);
  // Reads and discards what is left of the body (for answers that ignore it).
  bool drain();

  uint64_t received() const { return received_; }
  bool consumed() const { return consumed_; }
  bool cut() const { return cut_done_; }
  // The connection is gone or must go (dropped by the peer, or cut): nothing is answered.
  bool broken() const { return broken_; }

 private:
  const httplib::Request& req_;
  const httplib::ContentReader& reader_;
  std::optional<size_t> cut_;
  std::function<void()> at_cut_;
  Pacer* pacer_ = nullptr;
  uint64_t received_ = 0;
  bool consumed_ = false, cut_done_ = false, broken_ = false;
};

}  // namespace testservice
