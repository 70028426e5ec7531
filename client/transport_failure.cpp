#include "client/transport_failure.h"

#include "platform/http_errors.h"

#include <regex>

namespace http = platform::http;

bool IsTransportFailure(const std::string& Status) {
  // The transport's own texts (also inside "Could not sign in. ..." when the token
  // request failed) and the library's texts for a server that could not be reached.
  static const std::string texts[] = {
      http::error_text(http::errc::timeout),
      http::error_text(http::errc::name_not_resolved),
      http::error_text(http::errc::cannot_connect),
      http::error_text(http::errc::connection_aborted),
      http::error_text(http::errc::invalid_server_response),
      http::error_text(http::errc::proxy_unreachable),
      "Could not open Internet connection.",
      "Could not connect to ",
      "No token received.",
      "No response received.",
      "Cannot send request (unknown error).",
  };
  for (const auto& text : texts)
    if (Status.find(text) != std::string::npos) return true;
  static const std::regex serverError(R"(Cannot send request \(5\d\d[ )])");
  return std::regex_search(Status, serverError);
}
