// The table of server functions and path handlers the service answers.
//
// One small handler per server function, registered by method name. The core parses
// the request (function path or RPC form), holds it to the client's wire form
// (wire_rules.h), logs it with its secrets redacted, checks the session token unless the function is token-free, applies
// scripted faults and then calls the handler with a FunctionCall and a Reply.
// Path handlers answer other targets (the browser sign-in page); streaming path handlers
// read the request body themselves, block by block (upload scripts), and may sit at the
// host's root instead of below the base path.
// Both tables may grow while the service runs. Thread-safe.
#pragma once

#include "testservice/reply.h"
#include "testservice/user_store.h"
#include "testservice/wire_request.h"

#include <httplib.h>

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace testservice {

class TestService;
class BodyStream;

struct FunctionCall {
  TestService& service;
  const httplib::Request& request;
  std::string method;                  // HTTP method
  std::string path;                    // target path below the base path (no query)
  std::string function;                // method name; empty for path handlers
  bool rpc = false;                    // came as the RPC form
  std::string token;                   // the token as sent
  std::vector<std::string> arguments;  // function-path arguments, decoded
  FormFields fields;                   // RPC fields other than token and function
  std::optional<UserRecord> user;      // the session's user when the token is valid
  BodyStream* body = nullptr;          // streaming paths: the request body, not yet read
  std::optional<size_t> field_list_at; // where the client puts this function's field list

  // Argument i, or empty when there are fewer.
  std::string arg(size_t i) const { return i < arguments.size() ? arguments[i] : std::string(); }
  // The RPC field called name, or empty.
  std::string field(const std::string& name) const { return form_field(fields, name); }
};

using Handler = std::function<void(FunctionCall& call, Reply& reply)>;

struct FunctionSpec {
  std::string name;                       // method name, case-sensitive ("getFolderContents")
  bool needs_session = true;              // false: sign-in and token-free functions
  std::vector<size_t> secret_arguments;   // argument indexes kept out of the readable log
  std::vector<std::string> secret_fields; // RPC field names kept out of the readable log
  Handler handler;
};

struct PathSpec {
  std::string method;  // "GET", "POST", ...; "" for any
  std::string prefix;  // path prefix below the base path, e.g. "/oauth/authorize"
  Handler handler;
};

class FunctionTable {
 public:
  // Adds or replaces the function of that name.
  void add(FunctionSpec spec);
  std::optional<FunctionSpec> find(const std::string& name) const;
  std::vector<std::string> names() const;
  // Adds a path handler; later ones with a longer prefix win over shorter ones.
  void add_path(PathSpec spec);
  std::optional<PathSpec> find_path(const std::string& method, const std::string& path) const;
  // Adds a streaming path handler (call.body set, request.body empty). at_root: the
  // prefix is matched against the target from the host's root, not below the base path.
  void add_streaming_path(PathSpec spec, bool at_root);
  // root_path: the target's path from the host's root; below_base: the path below the
  // base path, or nullopt when the target is not below it. Gives the handler and whether
  // it matched at the root.
  std::optional<std::pair<PathSpec, bool>> find_streaming_path(const std::string& method,
                                              const std::string& root_path,
                                              const std::optional<std::string>& below_base) const;

 private:
  mutable std::shared_mutex mutex_;  // guards the lists
  std::vector<FunctionSpec> functions_;
  std::vector<PathSpec> paths_;
  std::vector<std::pair<PathSpec, bool>> streaming_paths_;  // with at_root
};

}  // namespace testservice
