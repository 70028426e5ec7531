/*
 * Splits the service's two API request forms into decoded pieces: a function path becomes token,
 * function name and base64-decoded arguments, and a form body becomes an ordered list of
 * name/value pairs. Both rest on one percent decoder that differs only in whether "+" means a
 * space, so a "+" in a path survives as a base64 character. Failures come back as nullopt or
 * PathParse::Malformed, not as exceptions.
 */
#include "testservice/wire_request.h"

#include "testservice/mime_base64.h"

namespace testservice {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "%4" at the end or a lone trailing "%" fails
      // instead of reading past the end.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode_path(std::string_view text) {
  return percent_decode(text, false);
}

PathParse parse_function_path(std::string_view api_rest, FunctionPath& out,
                              std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return PathParse::Malformed;
  };
  size_t slash1 = api_rest.find('/');
  // No slash at all means the text is not in the function form; once there is one, any later
  // failure is Malformed.
  if (slash1 == std::string_view::npos) return PathParse::NotFunctionPath;
  size_t slash2 = api_rest.find('/', slash1 + 1);
  if (slash2 == std::string_view::npos) return fail("the function path has no argument part");
  auto token = percent_decode_path(api_rest.substr(0, slash1));
  auto function = percent_decode_path(api_rest.substr(slash1 + 1, slash2 - slash1 - 1));
  auto args = percent_decode_path(api_rest.substr(slash2 + 1));
  if (!token || !function || !args) return fail("bad percent escape in the path");
  if (function->empty()) return fail("empty function name");
  // Token and function are stored before the arguments are decoded, so a Malformed result from bad
  // base64 leaves out partly filled.
  out.token = *token;
  out.function = *function;
  out.arguments.clear();
  // A path ending in "/" yields zero arguments, so a single empty argument can't be told apart
  // from none.
  if (args->empty()) return PathParse::Ok;
  size_t start = 0;
  while (true) {
    size_t comma = args->find(',', start);
    std::string_view piece = std::string_view(*args).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    auto decoded = base64_decode(piece);
    if (!decoded) return fail("an argument is not valid base64");
    out.arguments.push_back(std::move(*decoded));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return PathParse::Ok;
}

std::optional<FormFields> parse_form_body(std::string_view body) {
  FormFields fields;
  if (body.empty()) return fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string_view pair =
        body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty pairs, as from "a=1&&b=2" or a trailing "&", are skipped; a pair without "=" becomes a
    // name with an empty value.
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      auto name = percent_decode(pair.substr(0, eq), true);
      auto value = percent_decode(
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!name || !value) return std::nullopt;
      fields.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return fields;
}

std::string form_field(const FormFields& fields, std::string_view name) {
  // First match wins; an absent field and one sent empty both give an empty string.
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return {};
}

}  // namespace testservice
