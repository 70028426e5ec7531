// TTarvik's VelmoDAV calls.
#include "client/tarvik_api.h"

#include <string_view>

// Occurrences are counted without overlap, because the search resumes after each match: "aa"
// occurs once in "aaa".
int CountOccurrences(const std::string& Part, const std::string& Text) {
  if (Part.empty() || Text.empty()) return 0;
  int count = 0;
  for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + Part.size())) ++count;
  return count;
}

std::string DerivedVelmoDAVEndpoint(const std::string& Host) {
  if (Host.empty()) return {};
  bool numeric = true;
  // A host made only of digits and dots is taken for an IPv4 address. Any colon, as in an IPv6
  // address or host:port, also yields no endpoint.
  for (char c : Host)
    if (!((c >= '0' && c <= '9') || c == '.')) numeric = false;
  if (numeric || Host.find(':') != std::string::npos) return {};
  if (CountOccurrences(".", Host) < 2) return "https://webdav." + Host;
  return "https://webdav" + Host.substr(Host.find('.'));
}

bool TTarvik::GetExtraOptionsInfo(TExtraOptionsInfo& Info) {
  // The flag is cleared first, so a failed call leaves it false. The method returns false only
  // when the call itself fails.
  Info.VelmoDAVEnabled = false;
  if (!ExecuteFunction(ssGetExtraOptionsInfo, {})) return false;
  const pugi::xml_node used = FXMLResponse.document_element().child("usedoptions");
  for (pugi::xml_node option : used.children()) {
    for (pugi::xml_node field : option.children()) {
      // Each option's children are searched for a "pa_oname" field whose text is "webdav"; the
      // first match ends the search.
      if (std::string_view(field.name()) == "pa_oname" && std::string_view(field.text().get()) == "webdav") {
        Info.VelmoDAVEnabled = true;
        return true;
      }
    }
  }
  return true;
}

void TTarvik::GetVelmoDAVEndpoint() {
  std::string endpoint;
  if (ExecuteFunction(ssGetApplianceInfo, {"all"})) {
    const pugi::xml_node root = FXMLResponse.document_element();
    // The secure endpoint is preferred, then the plain one, then the one derived from the server
    // host.
    endpoint = root.child("velmodavendpointsecure").text().get();
    if (endpoint.empty()) endpoint = root.child("velmodavendpoint").text().get();
  }
  if (endpoint.empty()) endpoint = DerivedVelmoDAVEndpoint(SessionSnapshot().ServerHost);
  // A slash is appended only to a non-empty endpoint, so a missing endpoint is stored as empty.
  if (!endpoint.empty() && endpoint.back() != '/') endpoint += '/';
  LockSession()->DAVEndpoint = endpoint;
}
