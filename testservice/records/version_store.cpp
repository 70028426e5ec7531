#include "testservice/records/version_store.h"

namespace testservice {

int64_t VersionStore::add(int64_t file_id, const std::string& name, int64_t size,
                          const std::string& created, const std::string& modified) {
  std::lock_guard lock(mutex_);
  versions_.push_back({next_id_, file_id, name, size, created, modified});
  return next_id_++;
}

std::vector<Version> VersionStore::of_file(int64_t file_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Version> out;
  for (auto it = versions_.rbegin(); it != versions_.rend(); ++it)
    if (it->file_id == file_id) out.push_back(*it);
  return out;
}

}  // namespace testservice
