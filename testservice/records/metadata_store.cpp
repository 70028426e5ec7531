/*
 * Stores metadata names per organisation and values per file in two flat lists that each call
 * scans under one mutex. add_name appends even when the id already exists, so names() can return
 * it twice.
 */
#include "testservice/records/metadata_store.h"

namespace testservice {

void MetadataStore::add_name(const std::string& org_id, const std::string& id,
                             const std::string& title) {
  std::lock_guard lock(mutex_);
  names_.push_back({org_id, {id, title}});
}

std::vector<MetadataName> MetadataStore::names(const std::string& org_id) const {
  std::lock_guard lock(mutex_);
  std::vector<MetadataName> out;
  for (const auto& [org, name] : names_)
    if (org == org_id) out.push_back(name);
  return out;
}

void MetadataStore::set_value(int64_t file_id, const std::string& name_id,
                              const std::string& value) {
  std::lock_guard lock(mutex_);
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (it->file_id != file_id || it->name_id != name_id) continue;
    // An empty value erases the pair. Returning right after the erase keeps the now invalid
    // iterator from being used again.
    if (value.empty()) values_.erase(it);
    else it->value = value;
    return;
  }
  // A new pair is appended only for a non-empty value, so clearing a name that was never set does
  // nothing.
  if (!value.empty()) values_.push_back({file_id, name_id, value});
}

std::vector<std::pair<std::string, std::string>> MetadataStore::values(int64_t file_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : values_)
    if (v.file_id == file_id) out.emplace_back(v.name_id, v.value);
  return out;
}

}  // namespace testservice
