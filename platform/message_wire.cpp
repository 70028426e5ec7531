/*
 * Turns the requests and replies of message_wire.h into byte frames and back. put writes each
 * field least significant byte first, as wide as its type, and Reader reads them back off the
 * front of a view. body_length checks a request's 8-byte header and returns its length, and
 * decode_body parses the bytes after that header. A Reader flags an overrun instead of throwing,
 * so each decoder checks once, at the end. Reply frames have a fixed size of 13 bytes (4 magic, 1
 * status, 8 result), and decode_reply accepts no other length.
 */
#include "message_wire.h"

#include <cstring>

namespace platform::messages::wire {
namespace {

constexpr std::string_view request_magic = "VMQ1";
constexpr std::string_view reply_magic = "VMR1";

// Widens to 64 bits and keeps the low sizeof(T) bytes, so a negative lparam keeps its
// two's-complement bits: -1 becomes eight 0xFF bytes.
template <typename T>
void put(std::string& out, T value) {
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads little-endian values off the front of a view; any overrun marks it failed.
struct Reader {
  std::string_view rest;
  bool failed = false;

  template <typename T>
  T get() {
    // A short read consumes nothing and yields zero, so decoding can go on field by field and be
    // judged once by failed.
    if (rest.size() < sizeof(T)) {
      failed = true;
      return T{};
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= std::uint64_t(static_cast<unsigned char>(rest[i])) << (8 * i);
    rest.remove_prefix(sizeof(T));
    // Narrowing back to T restores the sign of an int64 written by put.
    return static_cast<T>(v);
  }

  std::string bytes(std::size_t n) {
    if (rest.size() < n) {
      failed = true;
      return {};
    }
    std::string s(rest.substr(0, n));
    rest.remove_prefix(n);
    return s;
  }
};

}  // namespace

std::string encode(const Request& r) {
  if (r.text.size() > max_name) return {};
  std::string body;
  put<std::uint8_t>(body, static_cast<std::uint8_t>(r.kind));
  put<std::uint64_t>(body, r.target);
  put<std::uint64_t>(body, r.wparam);
  put<std::int64_t>(body, r.lparam);
  put<std::uint64_t>(body, r.number);
  put<std::uint16_t>(body, static_cast<std::uint16_t>(r.text.size()));
  body += r.text;
  put<std::uint32_t>(body, static_cast<std::uint32_t>(r.payload.size()));
  // The header carries body and payload together as one u32, and body_length rejects more than
  // max_body, so a longer frame is refused here.
  if (body.size() + r.payload.size() > max_body) return {};
  std::string frame(request_magic);
  // The announced length counts body and payload only, not the magic or the length field.
  put<std::uint32_t>(frame, static_cast<std::uint32_t>(body.size() + r.payload.size()));
  frame += body;
  frame += r.payload;
  return frame;
}

std::optional<std::uint32_t> body_length(std::string_view header) {
  // The header must hold header_size bytes before substr(4, 4) can read the length.
  if (header.size() < header_size || header.substr(0, 4) != request_magic) return std::nullopt;
  Reader in{header.substr(4, 4)};
  auto n = in.get<std::uint32_t>();
  if (n > max_body) return std::nullopt;
  return n;
}

std::optional<Request> decode_body(std::string_view body) {
  Reader in{body};
  Request r;
  auto kind = in.get<std::uint8_t>();
  // Only the five Kind values are accepted before the cast.
  if (kind < 1 || kind > 5) return std::nullopt;
  r.kind = static_cast<Kind>(kind);
  r.target = in.get<std::uint64_t>();
  r.wparam = in.get<std::uint64_t>();
  r.lparam = in.get<std::int64_t>();
  r.number = in.get<std::uint64_t>();
  auto text_len = in.get<std::uint16_t>();
  // A u16 could carry 65535 bytes, but texts are limited to max_name.
  if (text_len > max_name) return std::nullopt;
  r.text = in.bytes(text_len);
  auto payload_len = in.get<std::uint32_t>();
  // The length field may claim up to 4 GiB, but bytes fails when the body is shorter.
  r.payload = in.bytes(payload_len);
  // Any byte left after the payload makes the body malformed, so the announced length must match
  // the fields exactly.
  if (in.failed || !in.rest.empty()) return std::nullopt;
  // An embedded NUL is refused, as register_message refuses such names.
  if (r.text.find('\0') != std::string::npos) return std::nullopt;
  return r;
}

std::string encode(const Reply& reply) {
  std::string frame(reply_magic);
  put<std::uint8_t>(frame, static_cast<std::uint8_t>(reply.status));
  put<std::int64_t>(frame, reply.result);
  return frame;
}

std::optional<Reply> decode_reply(std::string_view frame) {
  // Exactly reply_size bytes, with no more and no less.
  if (frame.size() != reply_size || frame.substr(0, 4) != reply_magic) return std::nullopt;
  Reader in{frame.substr(4)};
  auto status = in.get<std::uint8_t>();
  // Only statuses 0 to 2 exist.
  if (status > 2) return std::nullopt;
  Reply r;
  r.status = static_cast<Status>(status);
  r.result = in.get<std::int64_t>();
  return r;
}

}  // namespace platform::messages::wire
