// Classification of files: the metadata names an organisation defines ("0" for users
// outside one) and the values set on each file. Kept in memory only. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testservice {

struct MetadataName {
  std::string id;     // txn_id
  std::string title;  // txn_title
};

class MetadataStore {
 public:
  void add_name(const std::string& org_id, const std::string& id, const std::string& title);
  std::vector<MetadataName> names(const std::string& org_id) const;
  // Sets (or with an empty value removes) the value of one name on a file.
  void set_value(int64_t file_id, const std::string& name_id, const std::string& value);
  // (name id, value) pairs of a file in the order they were first set.
  std::vector<std::pair<std::string, std::string>> values(int64_t file_id) const;

 private:
  struct Value {
    int64_t file_id;
    std::string name_id, value;
  };
  mutable std::mutex mutex_;  // guards both lists
  std::vector<std::pair<std::string, MetadataName>> names_;  // org id, name
  std::vector<Value> values_;
};

}  // namespace testservice
