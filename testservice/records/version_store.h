// Earlier versions of files: what a file looked like before it was replaced. Whoever
// replaces a file's content (an upload as a new version, a WebDAV PUT, a test) records the
// old state here, with the old bytes when it has them: in memory, or in a file of the data
// folder's "versions" (a version is downloaded with GetFile and removed with doDeleteFile
// by its own id). The one book of versions: getFileVersions lists it. Version ids go
// beyond 32 bits. The records are kept in memory only. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testservice {

struct Version {
  int64_t id = 0;
  int64_t file_id = 0;  // the current file this is a version of
  std::string name;
  int64_t size = 0;
  std::string created;
  std::string modified;
  std::string content;  // the old bytes; size counts as the size when they are not kept
  std::filesystem::path kept_file;  // where the old bytes are, when not in content
};

class VersionStore {
 public:
  // Records a version of file_id and returns its id.
  int64_t add(int64_t file_id, const std::string& name, int64_t size,
              const std::string& created, const std::string& modified);
  // As above, with the old bytes (the size is theirs).
  int64_t add_with_content(int64_t file_id, const std::string& name, const std::string& content,
                           const std::string& created, const std::string& modified);
  // As above, with the old bytes in kept_file (the size is its size).
  int64_t add_kept(int64_t file_id, const std::string& name, const std::filesystem::path& kept_file,
                   const std::string& created, const std::string& modified);
  // The versions of a file, newest first.
  std::vector<Version> of_file(int64_t file_id) const;
  std::optional<Version> find(int64_t id) const;
  bool remove(int64_t id);

 private:
  mutable std::mutex mutex_;  // guards versions_ and next_id_
  std::vector<Version> versions_;
  int64_t next_id_ = 5000000001;
};

}  // namespace testservice
