/*
 * Gives the service's tests a blocking HTTP client built on libcurl. fetch makes one easy handle
 * per call from a FetchOptions, streams the body and header lines into a Fetched through
 * collect_body and collect_header_lines, and frees the handle before it returns. sign_in and
 * function_url build the service's RPC and path-style API requests: form_value form-encodes post
 * fields and base64 carries path arguments. element and count_elements read answers by plain
 * substring search. The option shorthands each start from the defaults and change one field.
 */
#include "http_fetch.h"

#include "testservice/mime_base64.h"

#include <strings.h>

namespace testservice::testing {

// A line matches only when its colon sits exactly at name.size(), so a lookup of "Content-Type"
// never matches a "Content-Type-X" line. The name is compared case-insensitively and the first
// matching line wins. Example: "content-length:  42 " looked up as "Content-Length" gives "42".
// The status line has no colon and is skipped. No match gives an empty string.
std::string Fetched::header(const std::string& name) const {
  for (const auto& line : header_lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }
  return {};
}

// A transport failure lands in code while status keeps what CURLINFO_RESPONSE_CODE reports, which
// is 0 when no answer came. Nothing here throws. libcurl reads the post fields and the custom
// method straight from options during curl_easy_perform, so options must stay alive for the whole
// call.
Fetched fetch(const std::string& url, const FetchOptions& options) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header_lines);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.header_lines);
  // An empty proxy string makes libcurl ignore any proxy set in the environment, so requests to
  // the local service go straight to it.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // NOBODY makes libcurl send HEAD and not wait for a body.
  if (options.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Every verb other than GET and HEAD sends options.body as post fields, even when it is empty.
  // POST keeps libcurl's own method; PUT, MOVE and the like replace only the method name on the
  // wire.
  if (options.method != "GET" && options.method != "HEAD") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(options.body.size()));
    if (options.method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  // The list is handed to libcurl only when headers were given. It is freed after perform because
  // libcurl reads it during the transfer.
  curl_slist* headers = nullptr;
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

FetchOptions head_request() {
  FetchOptions o;
  o.method = "HEAD";
  return o;
}

FetchOptions with_timeout(long timeout_ms) {
  FetchOptions o;
  o.timeout_ms = timeout_ms;
  return o;
}

FetchOptions with_headers(std::vector<std::string> headers) {
  FetchOptions o;
  o.headers = std::move(headers);
  return o;
}

// The login and password are form-encoded, so a space becomes "+" and "&" becomes "%26". The
// result is the text of the first token element, or empty when the reply has none or the transport
// failed. The whole reply is copied out only when answer is not null.
std::string sign_in(const std::string& address, const std::string& login,
                    const std::string& password, const std::string& ca_file, Fetched* answer) {
  FetchOptions o;
  o.method = "POST";
  o.body = "token=*&function=getToken&us_login=" + form_value(login) +
           "&us_pwd=" + form_value(password);
  o.headers = {"Content-Type: application/x-www-form-urlencoded"};
  o.ca_file = ca_file;
  Fetched f = fetch(address + "/api/rpc.php", o);
  if (answer) *answer = f;
  return element(f.body, "token");
}

// Base64 never produces a comma, so joining the encodings with "," lets the server split them
// again. An empty argument encodes to nothing: args {"a", ""} give the encoding of "a" followed by
// a lone comma.
std::string function_url(const std::string& address, const std::string& token,
                         const std::string& function, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ",";
    // Line breaks of long arguments go percent-encoded: curl does not send raw CR LF.
    for (char c : base64_encode(args[i], true)) {
      if (c == '\r') joined += "%0D";
      else if (c == '\n') joined += "%0A";
      else joined += c;
    }
  }
  return address + "/api/" + token + "/" + function + "/" + joined;
}

// Only the bare tag "<name>" matches; the same tag with attributes is not found. The text runs up
// to the first closing tag after it. A missing opening or closing tag gives "".
std::string element(const std::string& xml, const std::string& name) {
  std::string open = "<" + name + ">";
  size_t start = xml.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  size_t end = xml.find("</" + name + ">", start);
  return end == std::string::npos ? std::string() : xml.substr(start, end - start);
}

// Counts the bare opening tag. Searching again from pos + 1 counts each tag once and never stops
// on the same position.
size_t count_elements(const std::string& xml, const std::string& name) {
  size_t n = 0;
  for (size_t pos = xml.find("<" + name + ">"); pos != std::string::npos;
       pos = xml.find("<" + name + ">", pos + 1))
    ++n;
  return n;
}

// Returning size * n tells libcurl that every byte was taken. Any other count makes it end the
// transfer with a write error.
size_t collect_body(char* data, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

// Each call carries one header line with its CR LF. Clearing at each status line keeps only the
// last answer's lines, for example after an interim 100 Continue. The blank line that ends the
// headers is dropped after trimming.
size_t collect_header_lines(char* data, size_t size, size_t n, void* lines) {
  auto* out = static_cast<std::vector<std::string>*>(lines);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) out->clear();  // a new (final) answer starts
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (!line.empty()) out->push_back(line);
  return size * n;
}

// Unreserved characters pass through unchanged and a space becomes "+". Every other byte, each
// byte of a UTF-8 sequence included, becomes % and two uppercase hex digits. Example: "a b&" gives
// "a+b%26".
std::string form_value(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace testservice::testing

namespace testservice::testing {

std::vector<std::string> listing_args(const std::string& folder, const std::string& first,
                                      const std::string& page, const std::string& fields) {
  // The field list goes in the fourteenth of the 15 positions, after folder, first row and page
  // size and the fixed switch values between them.
  return {folder, first, page, "", "n", "", "", "n", "", "a", "n", "y", "", fields, ""};
}

}  // namespace testservice::testing
