// The exact wire form the client gives each server function, and the checks that hold a
// request to it.
//
// One table names, for every function the service answers: the form it comes in (the
// function path, or the RPC body for the sign-in functions and the few the client posts),
// the token it carries ("*" for sign-in and session-free functions, a session token for
// the rest), how many arguments the client sends and where a field list sits, the RPC
// field names in their order, and whether HEAD and a Range header may come. The core
// refuses what breaks these rules before any handler or scripted fault runs: 405 for a
// method the function never comes with, 400 for the rest, the reason in the request log.
// Encodings are held to what the client's encoders produce: canonical MIME base64 of the
// arguments (CR LF after every 76 characters, percent-escaped as %0D%0A and nowhere else;
// canonical padding), form encoding of the RPC body with upper-case escapes only where
// needed, Range as "bytes=first-last" in plain decimals.
// The uploader's wire form (path, query, headers, multipart layout) is checked here as far
// as the request line and headers go; what depends on the upload's state (the resume
// offset, part ranges, the body's bytes) is checked by the uploader itself.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testservice {

enum class WireForm { Path, Rpc };

struct WireRule {
  const char* function;
  WireForm form = WireForm::Path;
  bool star_token = false;  // "*" as the token; otherwise a session token
  // Function path: the argument counts the client sends (an empty argument part reads as
  // 0 arguments or as one empty one). Empty: the count is not fixed.
  std::vector<size_t> arg_counts;
  std::optional<size_t> field_list_at;  // the "list|field|..." argument's position
  std::vector<const char*> rpc_fields;  // RPC: the fields after token and function, in order
  bool head = false;                    // HEAD may come besides GET
  bool range = false;                   // a Range header may come
};

// The rule of a function, or nullptr for a function the table does not know.
const WireRule* find_wire_rule(std::string_view function);
const std::vector<WireRule>& wire_rules();

struct WireViolation {
  int http_status = 400;
  std::string reason;
};

// A function-path request: method, the raw target from the host's root, the part after
// "<base>/api/" (raw, no query), and the decoded pieces.
std::optional<WireViolation> check_function_path(const httplib::Request& req,
                                                 std::string_view api_rest,
                                                 const std::string& token,
                                                 const std::string& function,
                                                 const std::vector<std::string>& arguments);

// An RPC request: method, Content-Type and the raw body.
std::optional<WireViolation> check_rpc(const httplib::Request& req);

// The uploader's request line and headers: POST to exactly
// "/cgi-bin/uploader/uploader1.cgi?<code>,0,<offset>", a multipart Content-Type with the
// client's boundary (32 lower-case hex digits), a Content-Length, and either none or all
// four X-Range headers in plain decimals.
std::optional<WireViolation> check_uploader(const httplib::Request& req);

// A Range header in the client's form: "bytes=" first "-" last, plain decimals,
// first <= last. nullopt otherwise.
struct ExactRange {
  uint64_t first = 0, last = 0;
};
std::optional<ExactRange> parse_exact_range(std::string_view header);

// A decimal as the client writes numbers: digits only, no sign, no leading zero.
std::optional<uint64_t> parse_plain_decimal(std::string_view text);

// The form encoding the client applies to RPC names and values.
std::string form_encode(std::string_view text);

}  // namespace testservice
