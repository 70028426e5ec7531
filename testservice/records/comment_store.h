// Comments on files. Ids go beyond 32 bits on purpose, so that clients that squeeze them
// into an int are caught. Kept in memory only. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testservice {

struct Comment {
  int64_t id = 0;
  int64_t file_id = 0;
  std::string user_id;  // the author
  std::string text;
  std::string time;     // "yyyy-mm-dd hh:nn:ss" UTC
};

class CommentStore {
 public:
  int64_t add(int64_t file_id, const std::string& user_id, const std::string& text);
  std::optional<Comment> get(int64_t id) const;
  // The comments of a file, oldest first.
  std::vector<Comment> of_file(int64_t file_id) const;
  bool update(int64_t id, const std::string& text);
  bool remove(int64_t id);

 private:
  mutable std::mutex mutex_;  // guards comments_ and next_id_
  std::vector<Comment> comments_;
  int64_t next_id_ = 4294967297;  // 2^32 + 1
};

}  // namespace testservice
