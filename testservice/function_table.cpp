#include "testservice/function_table.h"

#include <mutex>

namespace testservice {

void FunctionTable::add(FunctionSpec spec) {
  std::unique_lock lock(mutex_);
  for (auto& f : functions_) {
    if (f.name == spec.name) {
      f = std::move(spec);
      return;
    }
  }
  functions_.push_back(std::move(spec));
}

std::optional<FunctionSpec> FunctionTable::find(const std::string& name) const {
  std::shared_lock lock(mutex_);
  for (const auto& f : functions_)
    if (f.name == name) return f;
  return std::nullopt;
}

void FunctionTable::add_path(PathSpec spec) {
  std::unique_lock lock(mutex_);
  paths_.push_back(std::move(spec));
}

std::optional<PathSpec> FunctionTable::find_path(const std::string& method,
                                                 const std::string& path) const {
  std::shared_lock lock(mutex_);
  const PathSpec* best = nullptr;
  for (const auto& p : paths_) {
    // HEAD is answered by the GET handler, as HTTP expects.
    bool method_ok = p.method.empty() || p.method == method ||
                     (method == "HEAD" && p.method == "GET");
    if (!method_ok) continue;
    if (path.rfind(p.prefix, 0) != 0) continue;
    if (!best || p.prefix.size() >= best->prefix.size()) best = &p;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace testservice
