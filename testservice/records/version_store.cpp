/*
 * Records versions in one vector in order of adding, with ids counting up from 5000000001; of_file
 * walks it backwards to list a file's versions newest first. Each add form sets the size
 * differently: given by the caller, the length of the content, or the kept file's size on disk.
 */
#include "testservice/records/version_store.h"

namespace testservice {

int64_t VersionStore::add(int64_t file_id, const std::string& name, int64_t size,
                          const std::string& created, const std::string& modified) {
  std::lock_guard lock(mutex_);
  versions_.push_back({next_id_, file_id, name, size, created, modified, {}, {}});
  return next_id_++;
}

int64_t VersionStore::add_with_content(int64_t file_id, const std::string& name,
                                       const std::string& content, const std::string& created,
                                       const std::string& modified) {
  std::lock_guard lock(mutex_);
  versions_.push_back({next_id_, file_id, name, int64_t(content.size()), created, modified, content, {}});
  return next_id_++;
}

int64_t VersionStore::add_kept(int64_t file_id, const std::string& name, const std::filesystem::path& kept_file,
                               const std::string& created, const std::string& modified) {
  std::error_code ec;
  // The size is read before the lock is taken. If the file cannot be read, the version is still
  // recorded, with size 0.
  const auto size = std::filesystem::file_size(kept_file, ec);
  std::lock_guard lock(mutex_);
  versions_.push_back({next_id_, file_id, name, ec ? 0 : int64_t(size), created, modified, {}, kept_file});
  return next_id_++;
}

std::optional<Version> VersionStore::find(int64_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& v : versions_)
    if (v.id == id) return v;
  return std::nullopt;
}

bool VersionStore::remove(int64_t id) {
  std::lock_guard lock(mutex_);
  for (auto it = versions_.begin(); it != versions_.end(); ++it)
    if (it->id == id) {
      // Removing drops only the record; a kept_file on disk stays where it is.
      versions_.erase(it);
      return true;
    }
  return false;
}

std::vector<Version> VersionStore::of_file(int64_t file_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Version> out;
  for (auto it = versions_.rbegin(); it != versions_.rend(); ++it)
    if (it->file_id == file_id) out.push_back(*it);
  return out;
}

}  // namespace testservice
