// Reading the two request forms of the service's API from raw HTTP pieces.
//
// Function path: <base>/api/<token>/<function>/<arguments>. Only the first two segments
// after "/api/" are split off; the rest is the argument list, which may itself hold "/",
// "+", "=" and (percent-encoded) line breaks. Arguments are joined by "," and each is
// MIME base64 of UTF-8 text.
// RPC body: "token=...&function=...&name=value..." form-encoded (POST <base>/api/rpc.php).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testservice {

// Percent-decodes a path piece; "+" stays "+" (paths are not form data).
// A "%" not followed by two hex digits gives nullopt.
std::optional<std::string> percent_decode_path(std::string_view text);

struct FunctionPath {
  std::string token;                   // as sent (may be "*")
  std::string function;                // method name
  std::vector<std::string> arguments;  // decoded; an empty list when the path ends in "/"
};

enum class PathParse { NotFunctionPath, Ok, Malformed };

// api_rest is what follows "<base>/api/" in the raw target (no query string).
// Malformed: a missing function segment, a bad percent escape or bad base64.
PathParse parse_function_path(std::string_view api_rest, FunctionPath& out,
                              std::string* error = nullptr);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Decodes an application/x-www-form-urlencoded body ("+" is a space). A bad escape
// gives nullopt. Fields keep their order; a field without "=" has an empty value.
std::optional<FormFields> parse_form_body(std::string_view body);

// The text of the first field called name, or empty.
std::string form_field(const FormFields& fields, std::string_view name);

}  // namespace testservice
