/*
 * Parses and checks edit links. ParseEditLink strips the optional prefix and suffix, splits the
 * rest on commas into the address part, user name and token, and splits the address part on
 * slashes. It then rebuilds the server address from the scheme, host and first segment and runs
 * its checks in a fixed order, stopping at the first refusal.
 */
#include "edit/edit_link.h"

#include "client/qxutils.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

bool starts_with_ci(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool ends_with_ci(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const size_t at = s.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != suffix[i]) return false;
  return true;
}

// Empty pieces are kept, so "a//b" gives "a", "", "b" and an empty string gives one empty piece;
// the caller reads parts[0] and segments[0] without checking the size.
std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string trim_chars(const std::string& s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string decode_part(const std::string& part) {
  return trim_chars(Base64DecodeText(part), " \t\r\n");
}

bool has_control(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

// "host", "host:port", "[v6]" or "[v6]:port" with nothing else.
bool valid_host(const std::string& host) {
  std::string name = host;
  std::string port;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string::npos || close == 1) return false;
    const std::string inner = name.substr(1, close - 1);
    if (!std::all_of(inner.begin(), inner.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
      return false;
    const std::string rest = name.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    // Replacing the bracketed address with a plain placeholder lets it pass the shared
    // host-character checks below, leaving only the port to be tested.
    name = "v6";
  } else if (const size_t colon = name.find(':'); colon != std::string::npos) {
    port = name.substr(colon + 1);
    name.resize(colon);
    if (port.empty()) return false;
  }
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_host_char)) return false;
  if (name.front() == '-' || name.front() == '.') return false;
  if (!port.empty()) {
    // Allowing at most five digits keeps std::stoi within int range; the numeric test then refuses
    // 0 and values such as 99999.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    const int n = std::stoi(port);
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

bool valid_path_segment(const std::string& segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         std::all_of(segment.begin(), segment.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
         });
}

// A file id is a whole number above 0 that fits the server's 64-bit ids; given back in
// plain decimal (leading zeros dropped), nullopt otherwise.
std::optional<std::string> file_id_number(const std::string& id) {
  if (id.empty() || id.size() > 40 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const size_t first = id.find_first_not_of('0');
  if (first == std::string::npos) return std::nullopt;  // 0
  const std::string digits = id.substr(first);
  static const std::string kMax = "9223372036854775807";
  // Leading zeros are dropped first, so "007" gives "7". Decimal strings of equal length compare
  // correctly as text, so "9223372036854775808" fails against kMax while the 19-digit maximum
  // itself passes.
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) return std::nullopt;
  return digits;
}

// What a user can check in a link: the text with controls shown as "?" and cut short.
std::string shown(const std::string& text) {
  std::string out;
  // Only the first 60 bytes are kept, control bytes become "?", and "..." marks text that was cut.
  for (char c : text.substr(0, 60)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return text.size() > 60 ? out + "..." : out;
}

}  // namespace

TEditLink ParseEditLink(const std::string& AParameter) {
  TEditLink link;
  if (AParameter.size() > kMaxEditLinkLength) {
    link.Error = "The link is too long.";
    return link;
  }
  std::string s = AParameter;
  if (starts_with_ci(s, "velmo:")) s.erase(0, 6);
  if (ends_with_ci(s, ".velmo")) s.resize(s.size() - 6);

  const std::vector<std::string> parts = split(trim_chars(s, ","), ',');
  std::vector<std::string> segments = split(trim_chars(parts[0], "/"), '/');
  if (segments.size() >= 2) link.FileId = segments.back();
  if (parts.size() >= 2) link.UserName = decode_part(parts[1]);
  if (parts.size() >= 3) link.Token = decode_part(parts[2]);

  std::string scheme = segments[0];
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string address;
  if (segments.size() >= 3) address = segments[2];
  if (segments.size() >= 4) address += "/" + segments[3];
  if (!scheme.empty() && !(scheme.size() >= 2 && scheme.compare(scheme.size() - 2, 2, "//") == 0))
    scheme += "//";
  address = scheme + address;
  // Trailing blanks and slashes are cut, so the stored Address never ends in a slash, and a link
  // with no host leaves just "https:".
  const size_t last = address.find_last_not_of(" /");
  address = last == std::string::npos ? std::string() : address.substr(0, last + 1);
  link.Address = address;

  // What the handler will use must be what it looks like.
  if (!link.Address.empty()) {
    const bool web = scheme == "http://" || scheme == "https://";
    // shaped requires the empty piece of "://" and a host piece, so "https:/h/p/42", whose second
    // piece is "h", is refused.
    const bool shaped = segments.size() >= 3 && segments[1].empty();
    if (!web || !shaped || !valid_host(segments[2]) ||
        (segments.size() >= 4 && !valid_path_segment(segments[3]))) {
      link.Error = "The link names no valid server address.";
      return link;
    }
  }
  // <scheme>://<host>/<segment>/.../<id>: the segments after the first take no part in
  // the address, but each must still be a plain name, so that nothing in a link is
  // dropped that could read as something else.
  for (size_t i = 4; i + 1 < segments.size(); ++i) {
    if (!valid_path_segment(segments[i])) {
      link.Error = "The link is not valid: its address holds \"" + shown(segments[i]) +
                   "\", which is no plain name. Open the file again from its web page.";
      return link;
    }
  }
  // Only a link of nothing but its prefix, suffix and commas gets this far without an id.
  if (link.FileId.empty()) {
    link.Error = "The link is empty: it names no file. Open the file again from its web page.";
    return link;
  }
  const auto number = file_id_number(link.FileId);
  if (!number) {
    link.Error = "The link is not valid: \"" + shown(link.FileId) +
                 "\" is no file id (a whole number above 0). Open the file again from its web page.";
    return link;
  }
  // The normalised id replaces the raw one, so callers get plain decimal even when the link held
  // leading zeros.
  link.FileId = *number;
  if (has_control(link.UserName) || has_control(link.Token)) {
    link.Error = "The link's user name or token is not valid.";
    return link;
  }
  return link;
}
