// Every request the service received, as tests read it back.
//
// Secrets never enter the readable fields: the token becomes a label (see
// UserStore::label_for), password and token arguments read "<redacted>", the target has
// its token segment replaced and its arguments decoded, and credential headers are
// redacted. The raw secret values stay in `secrets` for tests that must compare them;
// format() never prints them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testservice {

inline constexpr const char* kRedacted = "<redacted>";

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
  int status = 0;              // HTTP status answered; 0 when the connection was dropped
  std::string fault;           // the scripted fault that answered it, else empty
  std::map<std::string, std::string> secrets;  // "arg1", "us_pwd", "token" ... raw values

  // The value of a header (case-insensitive name), or empty.
  std::string header(const std::string& name) const;
  // One line for a human: method, path, function(arguments), status, fault. No secrets.
  std::string format() const;
};

class RequestLog {
 public:
  // Adds an entry and returns its sequence number.
  uint64_t add(LoggedRequest entry);
  // Sets the status and fault of an entry once the answer is known.
  void finish(uint64_t seq, int status, const std::string& fault);
  // Sets the body size of an entry whose body was streamed after it was added.
  void set_body_size(uint64_t seq, size_t size);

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
  mutable std::mutex mutex_;  // guards entries_, next_seq_ and observer_
  mutable std::condition_variable changed_;
  std::vector<LoggedRequest> entries_;
  uint64_t next_seq_ = 1;
  std::function<void(const LoggedRequest&)> observer_;
};

}  // namespace testservice
