// Faults a test scripts for one server function or one path.
//
// A rule matches requests by function name ("getFolderContents", "GetFile") or, when
// the match text begins with "/", by path prefix below the base path ("/api/rpc.php",
// "/cgi-bin/"), optionally only for one HTTP method. Each matching request takes the
// next fault of the rule's sequence; Fault::pass() (or a status of 200) serves the
// request normally; once the sequence is used up the rule serves normally. Rules are
// looked at in the order they were added; the first rule that matches and still has
// faults left answers. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testservice {

struct Fault {
  enum class Kind {
    Pass,           // serve normally (after the stall, if any)
    Status,         // answer http_status with a short text body, do not run the function
    Close,          // drop the connection before any answer
    CutBody,        // serve normally, but close after cut_after bytes of the body
    ProviderError,  // answer http_status with a storage-provider error header
    ApiError,       // answer http_status (200 unless changed) with
                    // <response><status>api_status</status>...
    EmptyBody,      // answer 200 with an empty body
    HtmlBody,       // answer 200 with an HTML page instead of XML
    CutRequest,     // read cut_after bytes of the request body, keep them, then drop the
                    // connection (upload paths and the storage host; elsewhere: Close)
    IgnoreRange,    // serve normally but as if the request had no Range header
    StallBody,      // serve normally, but stop for `pause` after cut_after bytes of the
                    // answer's body, then send the rest
    StopReading,    // read cut_after bytes of the request body, then stop reading it for
                    // `pause`, then keep what came and drop the connection (upload paths
                    // and the storage host; elsewhere: Close)
    ContentType,    // serve normally, but label the answer's body with `text` as its
                    // Content-Type
  };
  Kind kind = Kind::Pass;
  int http_status = 200;   // Status, ProviderError; ApiError when set to another status
  size_t cut_after = 0;    // CutBody: answer bytes; CutRequest: request body bytes
  std::string header;      // ProviderError: "X-PROVIDER-DOWNLOAD-ERROR" or "X-JVQ-DOWNLOAD-ERROR"
  std::string text;        // ProviderError: the provider's text (sent base64-encoded);
                           // ApiError: the status message; ContentType: the type
  std::string api_status;  // ApiError: the status element
  // Waits this long before doing the above; std::chrono::milliseconds::max() waits until
  // TestService::release_stalls() or stop().
  std::chrono::milliseconds stall{0};
  // StallBody and StopReading: how long (max(): until released or stopped).
  std::chrono::milliseconds pause{0};

  static Fault pass() { return {}; }
  static Fault status(int code);
  static Fault close();
  static Fault cut_body(size_t bytes);
  static Fault provider_error(int code, std::string text,
                              std::string header = "X-PROVIDER-DOWNLOAD-ERROR");
  static Fault api_error(std::string api_status, std::string message);
  static Fault empty_body();
  static Fault html_body();
  static Fault cut_request(size_t bytes);
  static Fault ignore_range();
  static Fault content_type(std::string type);
  static Fault stall_body(size_t after_bytes, std::chrono::milliseconds how_long);
  static Fault stop_reading(size_t after_bytes, std::chrono::milliseconds how_long);
  // Pass after a stall (max(): until released).
  static Fault stall_for(std::chrono::milliseconds how_long);
  static Fault stall_until_released();

  // A short name for the request log, e.g. "status 500", "close", "cut 10".
  std::string describe() const;
};

class FaultScript {
 public:
  // Adds a rule. method "" matches every method.
  void add(std::string match, std::vector<Fault> sequence, std::string method = {});
  // Shorthand: a status sequence, 200 meaning "serve normally".
  void add_statuses(std::string match, const std::vector<int>& statuses, std::string method = {});
  void clear();
  // Takes the next fault for a request, if a rule answers it.
  std::optional<Fault> next(const std::string& function, const std::string& path,
                            const std::string& method);
  // Whether any rule still has faults left.
  bool empty() const { return pending() == 0; }
  // Faults not yet served, over all rules.
  size_t pending() const;

 private:
  struct Rule {
    std::string match;
    std::string method;
    std::deque<Fault> left;
  };
  mutable std::mutex mutex_;  // guards rules_
  std::vector<Rule> rules_;
};

}  // namespace testservice
