// A plain libcurl client for the service's own tests: one request, whole answer.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace testservice::testing {

struct Fetched {
  CURLcode code = CURLE_OK;  // transport outcome
  long status = 0;           // HTTP status, 0 when none came
  std::string body;
  std::vector<std::string> header_lines;  // raw header lines of the final answer
  std::string header(const std::string& name) const;  // trimmed value, case-insensitive
};

struct FetchOptions {
  std::string method = "GET";  // GET, HEAD, POST or any other verb (sent with the body)
  std::string body;            // the body of other methods than GET and HEAD
  std::vector<std::string> headers;
  std::string ca_file;         // trust this CA (verification always on)
  long timeout_ms = 20000;
};

Fetched fetch(const std::string& url, const FetchOptions& options = {});

// libcurl callbacks for requests of their own: the body appended to a std::string, the
// header lines of the final answer (without line ends) into a std::vector<std::string>.
size_t collect_body(char* data, size_t size, size_t n, void* body);
size_t collect_header_lines(char* data, size_t size, size_t n, void* lines);

// Form encoding of one value.
std::string form_value(const std::string& text);

// Shorthands for the options most tests change.
FetchOptions head_request();
FetchOptions with_timeout(long timeout_ms);
FetchOptions with_headers(std::vector<std::string> headers);

// "token=*&function=getToken&us_login=..&us_pwd=.." posted to <address>/api/rpc.php;
// returns the token text or "" (the answer in *answer).
std::string sign_in(const std::string& address, const std::string& login,
                    const std::string& password, const std::string& ca_file = {},
                    Fetched* answer = nullptr);

// <address>/api/<token>/<function>/<base64 args joined by ",">
std::string function_url(const std::string& address, const std::string& token,
                         const std::string& function, const std::vector<std::string>& args);

// The 15 arguments of a folder page as the client sends them (getFolderContents).
std::vector<std::string> listing_args(const std::string& folder, const std::string& first = "0",
                                      const std::string& page = "1000",
                                      const std::string& fields =
                                          "filelist|fi_id|fi_name|fi_type|fi_size");

// The text of the first element called name in an XML answer, or "" (a tiny reader on
// purpose: these tests check the wire, not a parser).
std::string element(const std::string& xml, const std::string& name);
// How many elements called name the XML answer holds.
size_t count_elements(const std::string& xml, const std::string& name);

}  // namespace testservice::testing
