// The requests the service received, as tests read them back.
//
// Secrets never enter the log: the token becomes a label (see UserStore::label_for),
// password and token arguments read "<redacted>", the target has its token segment
// replaced and its arguments decoded, and credential headers are redacted. Tests that must
// check which secret was sent compare against `secrets`, which holds only keyed digests
// (HMAC-SHA256 under a key that lives in this process's memory): `entry.secrets.at("arg1")
// == "file-pass"` digests the right side and compares. The log is a ring: it keeps the
// newest entries up to its capacity (10000 unless set), so a long-running demo stays
// bounded. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string_view>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testservice {

inline constexpr const char* kRedacted = "<redacted>";

// A secret as the log keeps it: a keyed digest that compares equal to the clear text it
// was made from, and prints as "<digest>".
class SecretDigest {
 public:
  SecretDigest() = default;
  explicit SecretDigest(std::string_view secret);
  bool operator==(std::string_view secret) const;
  bool operator==(const SecretDigest& other) const = default;
  friend std::ostream& operator<<(std::ostream& out, const SecretDigest&) {
    return out << "<digest>";
  }

 private:
  std::string digest_;
};

struct LoggedRequest {
  uint64_t seq = 0;            // 1, 2, ... in order of arrival
  std::string method;          // "GET", "HEAD", "POST", ...
  std::string path;            // path below the service's base path, token segment redacted
  std::string function;        // method name for API requests, else empty
  bool rpc = false;            // the RPC form (POST .../api/rpc.php)
  std::string token;           // token label: "*", "session:<login>#<n>", "unknown", ...
  std::string user;            // login of the signed-in user, when the token named one
  // Decoded arguments: positional ones for the function path; "name=value" texts in
  // order for the RPC form (token and function fields left out). Secrets redacted.
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> headers;  // credentials redacted
  size_t body_size = 0;
  int remote_port = 0;         // the client's port: requests of one connection share it
  int status = 0;              // HTTP status answered; 0 when the connection was dropped
  std::string fault;           // the scripted fault that answered it, else empty
  std::string refused;         // why the wire rules refused it, else empty
  std::map<std::string, SecretDigest> secrets;  // "arg1", "us_pwd", "token" ... digests

  // The value of a header (case-insensitive name), or empty.
  std::string header(const std::string& name) const;
  // One line for a human: method, path, function(arguments), status, fault, refusal.
  // No secrets.
  std::string format() const;
};

// Headers that carry credentials or signatures: their values are redacted.
bool is_secret_header(std::string_view name);
// Pseudo headers the HTTP library adds to every request; they were not sent.
bool is_pseudo_header(std::string_view name);

// A request's headers as the log keeps them: sent headers only, secrets redacted.
template <class Headers>
std::vector<std::pair<std::string, std::string>> headers_for_log(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    if (is_pseudo_header(name)) continue;
    out.emplace_back(name, is_secret_header(name) ? std::string(kRedacted) : value);
  }
  return out;
}

class RequestLog {
 public:
  static constexpr size_t kDefaultCapacity = 10000;

  // Entries kept at most; older ones are dropped first.
  void set_capacity(size_t entries);
  // Entries dropped so far to stay within the capacity.
  uint64_t dropped() const;
  // Adds an entry and returns its sequence number.
  uint64_t add(LoggedRequest entry);
  // Sets the status and fault of an entry once the answer is known.
  void finish(uint64_t seq, int status, const std::string& fault);
  // Sets the body size of an entry whose body was streamed after it was added.
  void set_body_size(uint64_t seq, size_t size);
  // Notes why the wire rules refused a request.
  void set_refused(uint64_t seq, const std::string& reason);

  std::vector<LoggedRequest> entries() const;
  // Entries whose function is the given method name (or whose path starts with it when
  // it begins with "/").
  std::vector<LoggedRequest> entries_for(const std::string& function_or_path) const;
  void clear();

  // Waits until at least count entries exist (or the timeout passes); true when they do.
  bool wait_for(size_t count, std::chrono::milliseconds timeout) const;

  // Called (outside the lock) with each finished entry, e.g. to print format().
  void set_observer(std::function<void(const LoggedRequest&)> observer);

 private:
  LoggedRequest* find(uint64_t seq);  // under mutex_

  mutable std::mutex mutex_;  // guards every field below
  mutable std::condition_variable changed_;
  std::deque<LoggedRequest> entries_;
  size_t capacity_ = kDefaultCapacity;
  uint64_t dropped_ = 0;
  uint64_t next_seq_ = 1;
  std::function<void(const LoggedRequest&)> observer_;
};

}  // namespace testservice
