// HTTP session of the platform: sessions, connections and requests in the suite's pull
// style, on libcurl.
//
// A Session holds the user agent, the proxy choice and the connect rules, and keeps its
// connections open between requests: requests run one after another reuse one connection;
// requests that run at the same time (on different threads) get one connection each.
// Creating a Session is cheap: nothing connects and no thread starts until a request is
// sent. A Request is used by one thread at a time: open it, add headers, send (with a body
// in memory, or streamed in blocks with a known length), then read the status, headers
// and the body in caller-sized blocks. The body is never held whole: at most a bounded
// buffer (about 256 KiB) waits for the caller. All transfers speak HTTP/1.1, never use a
// chunked request body, follow no redirects, keep no cookies, and verify TLS peers.
//
// Failures are numbered as in errc (http_errors.h). A server that stops sending or reading
// fails the request after SessionOptions::stall_limit; a slow one never does. Cancellation (Session::cancel or
// Request::cancel, from any thread) stops a running transfer within a fraction of a
// second, also while connecting, while waiting for a stalled server or in a pacing wait.
#pragma once

#include "platform/http_errors.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

enum class ProxyMode {
  direct,  // no proxy, not even one from the environment
  system,  // the system's settings: http_proxy, https_proxy, all_proxy, no_proxy
  named,   // the proxy in ProxySettings::host
};

struct ProxySettings {
  ProxyMode mode = ProxyMode::direct;
  std::string host;      // named: "host", "host:port" or "[v6]:port"; port 80 when missing
  std::string user;      // proxy credentials, sent (Basic) to any proxy in use when
  std::string password;  // the user name is not empty
};

struct SessionOptions {
  std::string user_agent;
  ProxySettings proxy;
  int connect_retries = 3;  // connection attempts per request (at least 1)
  std::chrono::milliseconds connect_timeout{30000};  // per attempt; includes name lookup and TLS
  // A request that moves no byte in either direction for this long, while it waits on the
  // server, fails with errc::timeout; time the caller spends between reads and writes
  // does not count. 0: no limit.
  std::chrono::milliseconds stall_limit{60000};
  // Told once per wait on the server (on the requesting thread) when no byte moved for
  // this long; the request goes on waiting up to the stall limit. Lets a caller notice a
  // silent server long before a slow request gives up. 0 or no callback: never told.
  std::chrono::milliseconds quiet_limit{0};
  std::function<void()> on_quiet;
  std::string ca_file;  // PEM file of trusted CAs replacing the system's (tests); "" = system
};

// What a request goes to.
struct Target {
  std::string verb = "GET";  // sent as given; "HEAD" reads no body
  std::string host;          // name or address ("::1" or "[::1]")
  std::uint16_t port = 0;    // 0: 443 when secure, else 80
  std::string path = "/";    // object path with query, sent as given ("/" put in front when
                             // missing); must be encoded: bytes <= 0x20 and 0x7F are refused
  bool secure = false;       // TLS
};

class Request;
struct SessionCore;

class Session {
 public:
  explicit Session(SessionOptions options = {});
  ~Session();  // requests still open stay usable; their connections close when they end
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A request on this session's connections. Nothing is sent until send/begin_send.
  Request open_request(Target target);

  // Settings for requests sent from now on (a request already sending keeps its own).
  SessionOptions options() const;
  void set_options(SessionOptions options);
  void set_proxy_credentials(std::string user, std::string password);

  // Closes the idle connections; connections in use close when their request ends.
  void disconnect();

  // Cancels every open request of the session and makes later sends fail with 12017,
  // until reset_cancel() (requests cancelled before stay cancelled). Any thread.
  void cancel();
  void reset_cancel();
  bool cancelled() const;

 private:
  std::shared_ptr<SessionCore> core_;
};

class Request {
 public:
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  // Gives the connection back to the session for the next request; a transfer still
  // running is aborted (and that connection is then not reused).
  ~Request();

  // Adds header lines ("Name: value", separated by CR LF or LF; empty lines ignored) for
  // every later send. False (12153) when a line is malformed; nothing is added then.
  // The session adds Host, User-Agent and Content-Length (a given Content-Length must
  // match the body); "Expect: 100-continue" is sent only when given here;
  // Transfer-Encoding is refused (bodies always go with their length).
  bool add_headers(std::string_view lines);
  bool add_header(std::string_view name, std::string_view value);

  // Sends the request with `body` (may be empty; POST and PUT always carry Content-Length)
  // and waits for the headers of the final answer. True when an answer arrived, whatever
  // its status; false with error() on a transport failure or cancellation. A request may be
  // sent again (after a 407, say): the previous answer is dropped. The body is copied.
  bool send(std::string_view body = {});

  // Streamed send of a body of exactly `content_length` bytes: begin_send connects and
  // sends the headers, write hands over blocks (returns once libcurl took the block),
  // end_send waits for the final answer. Ending short of the length fails (12019) and
  // aborts; writing past it fails (12019). When the server answers before the body is
  // complete, the remaining writes are dropped and end_send reports that answer.
  bool begin_send(std::uint64_t content_length);
  bool write(const void* data, std::size_t size);
  bool end_send();

  // The final answer (after a successful send/end_send). A proxy's refusal shows as the
  // proxy's status, also for a tunnel (https through the proxy): a 407 reaches the caller.
  int status() const;                 // 0 when there is no answer
  const std::string& reason() const;  // the reason phrase of the status line
  std::string raw_headers() const;    // status line and header lines, each ended by CR LF
  std::optional<std::string> header(std::string_view name) const;  // first, any case, trimmed
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  std::int64_t content_length() const;  // -1 when missing or not a number

  // Reads body bytes into buffer: waits until `size` bytes arrived or the body ended, so a
  // short read means the end. True with got == 0 at the end of the body; false with
  // error() on failure or cancellation (bytes already read stay in buffer, counted in got).
  bool read(void* buffer, std::size_t size, std::size_t& got);

  // Any thread: abort the running or next transfer of this request (12017).
  void cancel();
  // Any thread, also while a transfer runs: body bytes per second in either direction
  // (0 = no limit). Reads and writes are paced; libcurl then takes no more from the socket.
  void set_max_bytes_per_second(std::uint64_t rate);

  const Error& error() const;

  struct Impl;

 private:
  friend class Session;
  explicit Request(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
