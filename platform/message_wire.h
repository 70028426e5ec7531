// Wire format of program messages between the suite's programs.
//
// Each program listens on one Unix stream socket. A sender writes one request frame on a
// connection and, for copy-data and find requests, reads its reply frame before the next
// request goes on that connection; it may keep the connection for later requests or close
// it. Integers are little-endian; texts are UTF-8.
//
// Request frame:
//   4 bytes  "VMQ1"
//   u32      body length N (at most max_body)
//   N bytes  body:
//     u8     kind: 1 broadcast, 2 notify one window, 3 copy data, 4 close request,
//            5 find window by class
//     u64    target window handle (0 for broadcast and find)
//     u64    wparam
//     i64    lparam
//     u64    number: copy data's dwData when it is a plain number
//     u16 n, n bytes  text: the message name (broadcast, notify); the registered message
//            name carried as dwData (copy data; empty when dwData is a plain number); the
//            class name (find). At most max_name bytes.
//     u32 n, n bytes  the copy-data payload (empty for every other kind)
//
// Reply frame:
//   4 bytes  "VMR1"
//   u8       status: 0 answered, 1 no such window, 2 not answered
//   i64      result: the window's answer to copy data; the handle found (0: none) for find
//
// Message numbers are private to each process, so a registered message always travels as
// its name and the receiver maps it to its own number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::messages::wire {

enum class Kind : std::uint8_t { broadcast = 1, notify = 2, copy_data = 3, close = 4, find = 5 };
enum class Status : std::uint8_t { answered = 0, no_window = 1, not_answered = 2 };

inline constexpr std::size_t max_name = 255;
inline constexpr std::uint32_t max_body = 64u << 20;
inline constexpr std::size_t header_size = 8;  // magic and body length
inline constexpr std::size_t reply_size = 13;

struct Request {
  Kind kind = Kind::broadcast;
  std::uint64_t target = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  std::uint64_t number = 0;
  std::string text;
  std::string payload;
};

struct Reply {
  Status status = Status::not_answered;
  std::int64_t result = 0;
};

// The whole frame of a request; empty when a field is too long for the format.
std::string encode(const Request& request);
// Length of the body announced by a frame's first header_size bytes; nullopt when the
// magic is wrong or the length exceeds max_body.
std::optional<std::uint32_t> body_length(std::string_view header);
// Parses a body (the bytes after the header); nullopt when it is malformed.
std::optional<Request> decode_body(std::string_view body);

std::string encode(const Reply& reply);
std::optional<Reply> decode_reply(std::string_view frame);

}  // namespace platform::messages::wire
