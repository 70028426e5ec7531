/*
 * Keeps three lists behind one shared_mutex: server functions by name, path handlers and streaming
 * path handlers. Adds take the lock exclusively and lookups share it. Lookups return copies, so
 * the caller can run a handler after the lock is released. Functions match by exact name. Path
 * lookups choose the matching entry with the longest prefix.
 */
#include "testservice/function_table.h"

#include <mutex>

namespace testservice {

void FunctionTable::add(FunctionSpec spec) {
  std::unique_lock lock(mutex_);
  // Linear scan, so names stay unique: a second add under the same name overwrites the entry in
  // place and keeps its position.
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

std::vector<std::string> FunctionTable::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& f : functions_) out.push_back(f.name);
  return out;
}

void FunctionTable::add_path(PathSpec spec) {
  std::unique_lock lock(mutex_);
  paths_.push_back(std::move(spec));
}

namespace {

// An entry with an empty method matches every request method. A GET entry also matches HEAD.
bool method_matches(const PathSpec& p, const std::string& method) {
  // HEAD is answered by the GET handler, as HTTP expects.
  return p.method.empty() || p.method == method || (method == "HEAD" && p.method == "GET");
}

}  // namespace

std::optional<PathSpec> FunctionTable::find_path(const std::string& method,
                                                 const std::string& path) const {
  std::shared_lock lock(mutex_);
  const PathSpec* best = nullptr;
  for (const auto& p : paths_) {
    if (!method_matches(p, method)) continue;
    // A plain string starts-with test, not split at slashes; an empty prefix matches every path.
    if (path.rfind(p.prefix, 0) != 0) continue;
    // The >= lets a later entry win a tie. For "/a/b/c", entries "/a" and "/a/b" both match and
    // "/a/b" is chosen.
    if (!best || p.prefix.size() >= best->prefix.size()) best = &p;
  }
  if (!best) return std::nullopt;
  return *best;
}

void FunctionTable::add_streaming_path(PathSpec spec, bool at_root) {
  std::unique_lock lock(mutex_);
  streaming_paths_.emplace_back(std::move(spec), at_root);
}

std::optional<std::pair<PathSpec, bool>> FunctionTable::find_streaming_path(
    const std::string& method, const std::string& root_path,
    const std::optional<std::string>& below_base) const {
  std::shared_lock lock(mutex_);
  const std::pair<PathSpec, bool>* best = nullptr;
  for (const auto& entry : streaming_paths_) {
    const auto& [p, at_root] = entry;
    if (!method_matches(p, method)) continue;
    // Entries matched below the base path are skipped when the target is not below it; root
    // entries still compete.
    if (!at_root && !below_base) continue;
    const std::string& path = at_root ? root_path : *below_base;
    if (path.rfind(p.prefix, 0) != 0) continue;
    if (!best || p.prefix.size() >= best->first.prefix.size()) best = &entry;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace testservice
