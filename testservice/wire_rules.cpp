/*
 * Checks that a request has exactly the shape the client produces, byte for byte, and reports the
 * first deviation as a WireViolation with an HTTP status (400, 405 or 411) and a reason; nullopt
 * means the request passes. A fixed table of WireRule entries, looked up by function name, records
 * whether each function comes on a function path or as an RPC post, whether its token is "*", its
 * accepted argument counts or RPC field order, and whether HEAD and Range are allowed.
 * check_function_path and check_rpc first test the generic encoding, then let unknown functions
 * through and apply the rule of known ones; check_uploader checks the upload post on its own.
 * Canonical form is tested by round trip: decoding and re-encoding must reproduce the raw text.
 */
#include "testservice/wire_rules.h"

#include "testservice/mime_base64.h"
#include "testservice/multipart_file_reader.h"
#include "testservice/wire_request.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

namespace testservice {

namespace {

using F = WireForm;

// Session-token functions sent on the function path, with the argument counts the client
// sends and, for the listings, the position of the field list.
WireRule path(const char* function, std::vector<size_t> counts,
              std::optional<size_t> field_list_at = std::nullopt) {
  // Aggregate order: name, form, star token, counts, field-list position, RPC fields, then two
  // flags that stay off here; only GetFile sets them.
  return WireRule{function, F::Path, false, std::move(counts), field_list_at, {}, false, false};
}

// Session-free functions on the function path, with "*" as the token.
WireRule star_path(const char* function, std::vector<size_t> counts) {
  return WireRule{function, F::Path, true, std::move(counts), std::nullopt, {}, false, false};
}

// Functions the client posts in the RPC form, with their fields in order.
WireRule rpc(const char* function, bool star_token, std::vector<const char*> fields) {
  return WireRule{function, F::Rpc, star_token, {}, std::nullopt, std::move(fields), false, false};
}

// Searched linearly by find_wire_rule, so a name matches case-sensitively and only its first entry
// counts; an empty count list leaves the argument count unchecked while form and token are still
// checked.
const std::vector<WireRule> kRules = {
    // Sign-in and the session-free functions carry "*".
    rpc("getToken", true, {"us_login", "us_pwd"}),
    rpc("getTokenByAuthToken", true, {"authtoken"}),
    star_path("getApplianceInfo", {0, 1}),  // the control panel asks for "all"
    star_path("getTempAuthToken", {1}),
    star_path("getAuthTokenStatus", {1}),
    // The one session function the client posts.
    rpc("getFileURL", false,
        {"fi_id", "days", "hours", "minutes", "password", "shorturl", "downloadlimit", "options",
         "infoname", "infoemail", "inforeason"}),
    // The download and its size query (HEAD), the only ones with HEAD and a Range.
    WireRule{"GetFile", F::Path, false, {2}, std::nullopt, {}, true, true},
    // Listings: the whole-folder read and GetFolderList send 14, the paged reads 15.
    path("getFolderContents", {14, 15}, 13),
    path("getFolderContentsFromTrash", {7}, 6),
    path("getFilesByQuickFilter", {27}),
    path("getFileInfo", {1}),
    path("getFileFullInfo", {1}),
    path("checkPathExists", {2}),
    path("getMyInfo", {1}),
    path("getExtraOptionsInfo", {0}),
    // Items.
    path("doRenameFile", {7}),
    path("doDeleteFile", {1}),
    path("doCreateNewFolder", {6}),
    path("doRenameFolder", {2, 3}),  // the drive's short form, the dialog's with a description
    path("doDeleteFolder", {1}),
    path("doMoveFiles", {2}),
    path("doMoveFolders", {2}),
    path("doPublicFile", {2}),
    path("doFaxDocuments", {3}),
    path("lockFile", {2}),
    path("unlockFile", {1}),
    path("doCheckEncryptionPhrase", {2}),
    // Sharing, comments and records.
    path("doSendEmail", {10}),
    path("doSendFileLinkToTwitter", {2}),
    path("getGroupsList", {1}),
    path("doCreateGroup", {1}),
    path("doShareFileWithGroup", {5}),
    path("doShareFolderWithGroup", {6}),
    path("getFileComments", {1}),
    path("addFileComment", {2}),
    path("updateFileComment", {2}),
    path("removeFileComment", {1}),
    path("getDocumentAnnotationsUrl", {3}),
    path("getFileVersions", {2}),
    path("getFileMetadataNames", {2}),
    path("getFileMetadata", {3}),
    path("getContactsList", {1}),
    path("getFileTypeTools", {5}),
    path("getFileViewEditUrl", {2}),
    // Uploads.
    path("doInitUpload", {26}),
    path("getUploadStatusOnFail", {1}),
    path("doCompleteUpload", {6}),
    // Functions the client has no method for: the form and token are held, the count is not.
    path("getUploadStatus", {}),
    path("getLockedFiles", {}),
    path("doFavouriteFile", {}),
    path("getMyFavouriteFiles", {}),
    path("doCopyFile", {}),
    path("doCopyFolders", {}),
    path("doRestoreFromTrash", {}),
    path("doDeleteFromTrash", {}),
};

// 400 for a malformed request, 405 for a method the path does not take; check_uploader builds its
// 411 directly.
WireViolation bad(std::string reason) { return WireViolation{400, std::move(reason)}; }
WireViolation bad_method(std::string reason) { return WireViolation{405, std::move(reason)}; }

// Any "?" counts, even an empty query as in "/api/rpc.php?".
bool has_query(const httplib::Request& req) { return req.target.find('?') != std::string::npos; }

// Joins counts as prose: {14, 15} gives "14 or 15", {1, 2, 3} gives "1, 2 or 3".
std::string counts_text(const std::vector<size_t>& counts) {
  std::string out;
  for (size_t i = 0; i < counts.size(); ++i)
    out += (i == 0 ? "" : i + 1 == counts.size() ? " or " : ", ") + std::to_string(counts[i]);
  return out;
}

// The base64 alphabet plus the "=" pad; "," and the escaped line break are admitted separately by
// check_arguments.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/' || c == '=';
}

// The raw argument part: base64 characters, "," and "%0D%0A" only; each argument exactly
// what the client's MIME encoder makes of its decoded bytes.
std::optional<WireViolation> check_arguments(std::string_view raw) {
  std::string text;  // with the line breaks unescaped
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Only the upper-case "%0D%0A" is accepted; "%0d%0a", a lone "%0A" or any other escape
      // fails.
      if (raw.substr(i, 6) != "%0D%0A")
        return bad("a percent escape other than the %0D%0A of a line break");
      text += "\r\n";
      i += 5;
    } else if (is_base64_char(c) || c == ',') {
      text += c;
    } else {
      return bad(std::string("a character base64 never holds: '") + c + "'");
    }
  }
  size_t start = 0;
  for (size_t n = 0;; ++n) {
    size_t comma = text.find(',', start);
    std::string_view piece = std::string_view(text).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    auto decoded = base64_decode(piece);
    // Round trip: re-encoding the decoded bytes with the MIME encoder must give the piece back
    // exactly, so a differently wrapped or padded encoding of the same bytes is refused even
    // though it decodes.
    if (!decoded || base64_encode(*decoded, true) != piece)
      return bad("argument " + std::to_string(n) +
                 " is not canonical MIME base64 (76-character lines, CR LF between them, "
                 "canonical padding)");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

// Bytes form_encode copies as they are; a space becomes "+" and every other byte a %XX escape.
bool is_form_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
         c == '(' || c == ')';
}

}  // namespace

const std::vector<WireRule>& wire_rules() { return kRules; }

// Exact, case-sensitive match; nullptr for a function the table lacks, which both checks then let
// through.
const WireRule* find_wire_rule(std::string_view function) {
  for (const auto& r : kRules)
    if (function == r.function) return &r;
  return nullptr;
}

std::optional<uint64_t> parse_plain_decimal(std::string_view text) {
  // Rejects an empty text and leading zeros such as "007", while "0" alone passes.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes no sign here, so "-1" and "+1" fail; a value above 2^64-1 fails as out of
  // range, and trailing text such as "12a" fails the end test.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<ExactRange> parse_exact_range(std::string_view header) {
  constexpr std::string_view prefix = "bytes=";
  // The "bytes=" prefix is case-sensitive and allows no spaces.
  if (header.substr(0, prefix.size()) != prefix) return std::nullopt;
  header.remove_prefix(prefix.size());
  size_t dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_plain_decimal(header.substr(0, dash));
  auto last = parse_plain_decimal(header.substr(dash + 1));
  // Both ends are required: "bytes=0-99" gives {0, 99} and "bytes=5-5" one byte, while "bytes=5-",
  // "bytes=-5", "bytes=9-0" and a list such as "bytes=0-1,5-6" (last bound "1,5-6" is not a plain
  // decimal) all fail.
  if (!first || !last || *last < *first) return std::nullopt;
  return ExactRange{*first, *last};
}

// Re-creates the client's encoding so check_rpc can compare raw text: "a b/c" gives "a+b%2Fc". Hex
// digits are upper-case, so a body with a lower-case escape never matches.
std::string form_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_form_plain(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<WireViolation> check_function_path(const httplib::Request& req,
                                                 std::string_view api_rest,
                                                 const std::string& token,
                                                 const std::string& function,
                                                 const std::vector<std::string>& arguments) {
  const size_t argument_count = arguments.size();
  const WireRule* rule = find_wire_rule(function);
  // HEAD needs a known rule with its head flag set; an unknown function is held to GET.
  bool head_ok = rule && rule->head;
  if (req.method != "GET" && !(req.method == "HEAD" && head_ok))
    return bad_method(req.method + " on a function path (" +
                      (head_ok ? "GET or HEAD" : "GET only") + ")");
  if (has_query(req)) return bad("a query after a function path");
  // Relies on api_rest holding both slashes, as it does whenever parse_function_path returned Ok
  // for it; the checks below read this raw text, not the decoded arguments.
  size_t slash1 = api_rest.find('/');
  size_t slash2 = api_rest.find('/', slash1 + 1);
  // Token and function name must arrive unescaped, although parse_function_path would decode an
  // escape there.
  if (api_rest.substr(0, slash2).find('%') != std::string_view::npos)
    return bad("a percent escape in the token or the function name");
  if (auto v = check_arguments(api_rest.substr(slash2 + 1))) return v;
  // Unknown functions have still passed the method, query and encoding checks above.
  if (!rule) return std::nullopt;  // unknown functions get the service's own error answer
  if (rule->form != WireForm::Path) return bad(function + " comes as an RPC post, not on a path");
  if (rule->star_token && token != "*") return bad(function + " carries \"*\" as its token");
  if (!rule->star_token && (token.empty() || token == "*"))
    return bad(function + " needs a session token, not \"" + token + "\"");
  if (!rule->arg_counts.empty()) {
    const auto& c = rule->arg_counts;
    // Zero arguments pass where one is allowed, since a single empty argument leaves the path
    // ending in "/" and parses as none; getFileInfo with no arguments passes this way.
    bool ok = std::count(c.begin(), c.end(), argument_count) > 0 ||
              (argument_count == 0 && std::count(c.begin(), c.end(), size_t(1)) > 0);
    if (!ok)
      return bad(function + " takes " + counts_text(c) + " arguments, not " +
                 std::to_string(argument_count));
  }
  // Checked only when the call reaches that position: getFolderContents with 14 arguments has its
  // field list last, at index 13, and that argument must contain "|".
  if (rule->field_list_at && *rule->field_list_at < argument_count &&
      arguments[*rule->field_list_at].find('|') == std::string::npos)
    return bad(function + " carries its field list in position " +
               std::to_string(*rule->field_list_at));
  // A Range is refused on every function without the range flag and, where allowed, must be a
  // single "bytes=first-last".
  if (req.has_header("Range") && !rule->range) return bad("a Range header on " + function);
  if (rule->range && req.has_header("Range") &&
      !parse_exact_range(req.get_header_value("Range")))
    return bad("Range is not \"bytes=first-last\": " + req.get_header_value("Range"));
  return std::nullopt;
}

std::optional<WireViolation> check_rpc(const httplib::Request& req) {
  if (req.method != "POST") return bad_method(req.method + " on the RPC path (POST only)");
  if (has_query(req)) return bad("a query after the RPC path");
  // Compared exactly, so a parameter such as "; charset=UTF-8" is refused.
  if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
    return bad("the RPC body's Content-Type is not application/x-www-form-urlencoded");
  if (req.has_header("Range")) return bad("a Range header on the RPC path");
  std::vector<std::pair<std::string_view, std::string_view>> raw;
  std::string_view body = req.body;
  // Splits the raw body on "&" to keep the escaped text for the round trip below; an empty body or
  // an empty pair as in "&&" has no "=" and fails here.
  for (size_t start = 0; start <= body.size();) {
    size_t amp = body.find('&', start);
    std::string_view pair = body.substr(start, amp == std::string_view::npos ? amp : amp - start);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return bad("an RPC field without \"=\"");
    raw.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  auto fields = parse_form_body(body);
  // Since every raw pair holds "=", parse_form_body sees the same pairs, so index i of raw and of
  // fields names the same field.
  if (!fields || fields->size() != raw.size()) return bad("the RPC body has a bad escape");
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto& [name, value] = (*fields)[i];
    // Each decoded name and value must re-encode to its exact raw text: "a%20b" decodes to "a b"
    // but re-encodes as "a+b", and "%41" re-encodes as "A", so both are refused.
    if (form_encode(name) != raw[i].first || form_encode(value) != raw[i].second)
      return bad("RPC field " + std::to_string(i) + " is not form-encoded as the client does");
  }
  if (raw.size() < 2 || (*fields)[0].first != "token" || (*fields)[1].first != "function")
    return bad("the RPC body does not begin with token and function");
  const std::string& token = (*fields)[0].second;
  const std::string& function = (*fields)[1].second;
  const WireRule* rule = find_wire_rule(function);
  if (!rule) return std::nullopt;  // unknown functions get the service's own error answer
  if (rule->form != WireForm::Rpc) return bad(function + " comes on a function path, not by RPC");
  if (rule->star_token && token != "*") return bad(function + " carries \"*\" as its token");
  if (!rule->star_token && (token.empty() || token == "*"))
    return bad(function + " needs a session token");
  std::vector<std::string> names;
  for (size_t i = 2; i < fields->size(); ++i) names.push_back((*fields)[i].first);
  // The remaining names must equal the rule's list in number and order, with values unchecked; for
  // getToken that is us_login then us_pwd and nothing else.
  bool same = names.size() == rule->rpc_fields.size() &&
              std::equal(names.begin(), names.end(), rule->rpc_fields.begin());
  if (!same) {
    std::string want;
    for (const char* f : rule->rpc_fields) want += (want.empty() ? "" : ", ") + std::string(f);
    return bad(function + " takes the fields " + want + " in this order");
  }
  return std::nullopt;
}

std::optional<WireViolation> check_uploader(const httplib::Request& req) {
  if (req.method != "POST") return bad_method("the uploader takes POST only");
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path != "/cgi-bin/uploader/uploader1.cgi") return bad("not the uploader's path: " + path);
  size_t q = req.target.find('?');
  std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  // With no first comma the second find starts at npos and returns npos, so the test below refuses
  // the query.
  size_t c1 = query.find(','), c2 = query.find(',', c1 == std::string::npos ? c1 : c1 + 1);
  // Exactly three fields, as in "abc,0,1024"; the first is not inspected, and the offset must be a
  // plain decimal, so "01024" fails.
  if (c1 == std::string::npos || c2 == std::string::npos ||
      query.find(',', c2 + 1) != std::string::npos)
    return bad("the uploader's query must be <upload code>,0,<offset>");
  if (query.substr(c1 + 1, c2 - c1 - 1) != "0") return bad("the uploader's middle field is not 0");
  if (!parse_plain_decimal(std::string_view(query).substr(c2 + 1)))
    return bad("the uploader's offset is not a plain decimal");
  // Chunked, in any letter case, gives 411 even when a Content-Length is also present.
  if (!req.has_header("Content-Length") ||
      strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0)
    return WireViolation{411, "Content-Length required; chunked bodies are not accepted"};
  const std::string type = req.get_header_value("Content-Type");
  constexpr std::string_view prefix = "multipart/form-data; boundary=";
  // The min keeps substr from throwing when the Content-Type is shorter than the prefix; such a
  // type then fails the prefix test.
  std::string_view boundary = std::string_view(type).substr(std::min(type.size(), prefix.size()));
  // The prefix, with its single space, is case-sensitive, and the boundary must be exactly 32
  // lower-case hex digits with nothing after it.
  bool boundary_ok = type.rfind(prefix, 0) == 0 && boundary.size() == 32 &&
                     std::all_of(boundary.begin(), boundary.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (!boundary_ok)
    return bad("the Content-Type is not \"multipart/form-data; boundary=\" with a boundary of "
               "32 lower-case hex digits");
  const char* range_headers[] = {"X-Range-From", "X-Range-PartNumber", "X-Range-To",
                                 "X-Range-TotalParts"};
  int present = 0;
  for (const char* h : range_headers) {
    if (!req.has_header(h)) continue;
    ++present;
    if (!parse_plain_decimal(req.get_header_value(h)))
      return bad(std::string(h) + " is not a plain decimal");
  }
  // All four X-Range headers or none; each is a plain decimal, but their values are not compared
  // with one another.
  if (present != 0 && present != 4) return bad("a part names only some of the four X-Range headers");
  if (req.has_header("Range")) return bad("a Range header on the uploader");
  return std::nullopt;
}

}  // namespace testservice
