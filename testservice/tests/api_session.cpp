/*
 * Signs in once and then calls functions on a running TestService. The constructor keeps the
 * service address and the token from sign_in. call sends the function path and rpc posts a form to
 * /api/rpc.php, both through fetch and parse. parse copies the status and body into an Answer and
 * loads the body into a shared pugixml document, which text, has and children search from its root
 * element. fresh_data_dir gives each call in a process its own cleared folder path.
 */
#include "api_session.h"

#include "http_fetch.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace testservice::testing {

namespace {

Answer parse(const Fetched& f) {
  Answer a;
  a.http_status = f.status;
  a.body = f.body;
  a.doc = std::make_shared<pugi::xml_document>();
  // With an empty or unparsable body there may be no root element; pugixml's null nodes then give
  // "", false and an empty list to the lookups below.
  a.doc->load_string(f.body.c_str());
  return a;
}

}  // namespace

std::string Answer::text(const std::string& path) const {
  return doc->document_element().first_element_by_path(path.c_str()).text().get();
}

bool Answer::has(const std::string& path) const {
  return bool(doc->document_element().first_element_by_path(path.c_str()));
}

std::vector<pugi::xml_node> Answer::children(const std::string& path) const {
  std::vector<pugi::xml_node> out;
  for (auto c : doc->document_element().first_element_by_path(path.c_str()).children())
    if (c.type() == pugi::node_element) out.push_back(c);
  return out;
}

ApiSession::ApiSession(TestService& service, const std::string& login,
                       const std::string& password)
    : address_(service.address()), token_(sign_in(address_, login, password)) {
  // sign_in answers an empty token on failure, so the session is never built without a token.
  if (token_.empty()) throw std::runtime_error("cannot sign in as " + login);
}

Answer ApiSession::call(const std::string& function, const std::vector<std::string>& args) const {
  return parse(fetch(function_url(address_, token_, function, args)));
}

Answer ApiSession::rpc(const std::string& function,
                       const std::vector<std::pair<std::string, std::string>>& fields) const {
  FetchOptions o;
  o.method = "POST";
  o.body = "token=" + token_ + "&function=" + function;
  // Only field names and values pass through form_value; the token and function name are appended
  // as they are.
  for (const auto& [name, value] : fields) o.body += "&" + form_value(name) + "=" + form_value(value);
  o.headers = {"Content-Type: application/x-www-form-urlencoded"};
  return parse(fetch(address_ + "/api/rpc.php", o));
}

std::filesystem::path fresh_data_dir(const std::string& name) {
  static std::atomic<int> n{0};
  const char* root = std::getenv("VELMO_TEST_ROOT");
  auto dir = std::filesystem::path(root ? root : "/tmp") /
             ("svc-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  return dir;
}

}  // namespace testservice::testing
