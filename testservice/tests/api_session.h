// One signed-in user of a running service, calling functions over HTTP with libcurl and
// reading the XML answers with pugixml, for the tests of the function families.
#pragma once

#include "testservice/test_service.h"

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testservice::testing {

struct Answer {
  long http_status = 0;
  std::string body;
  std::shared_ptr<pugi::xml_document> doc;

  std::string status() const { return text("status"); }
  // Text of the element at a path below the root ("file/fi_name"), or "".
  std::string text(const std::string& path) const;
  bool has(const std::string& path) const;
  // The child elements of the element at path.
  std::vector<pugi::xml_node> children(const std::string& path) const;
};

class ApiSession {
 public:
  ApiSession(TestService& service, const std::string& login, const std::string& password);
  // Function path with the arguments in order.
  Answer call(const std::string& function, const std::vector<std::string>& args) const;
  // RPC form with "name=value" fields.
  Answer rpc(const std::string& function,
             const std::vector<std::pair<std::string, std::string>>& fields) const;
  const std::string& token() const { return token_; }

 private:
  std::string address_, token_;
};

// A fresh folder path under the test's private folder, unique in the process (whatever
// was there is removed; the folder itself is not created).
std::filesystem::path fresh_data_dir(const std::string& name);

}  // namespace testservice::testing
