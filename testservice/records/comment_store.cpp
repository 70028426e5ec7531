/*
 * Keeps comments in one vector in order of adding. A linear scan serves each lookup, and of_file
 * returns a file's comments oldest first.
 */
#include "testservice/records/comment_store.h"

#include "testservice/file_store.h"

namespace testservice {

int64_t CommentStore::add(int64_t file_id, const std::string& user_id, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Ids only grow, so the id of a removed comment is never handed out again.
  comments_.push_back({next_id_, file_id, user_id, text, utc_now_text()});
  return next_id_++;
}

std::optional<Comment> CommentStore::get(int64_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : comments_)
    if (c.id == id) return c;
  return std::nullopt;
}

std::vector<Comment> CommentStore::of_file(int64_t file_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Comment> out;
  for (const auto& c : comments_)
    if (c.file_id == file_id) out.push_back(c);
  return out;
}

bool CommentStore::update(int64_t id, const std::string& text) {
  std::lock_guard lock(mutex_);
  for (auto& c : comments_) {
    if (c.id != id) continue;
    c.text = text;
    // Editing moves the comment's time to now but leaves its place in the list, so of_file order
    // stays the order of adding.
    c.time = utc_now_text();
    return true;
  }
  return false;
}

bool CommentStore::remove(int64_t id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(comments_, [id](const Comment& c) { return c.id == id; }) > 0;
}

}  // namespace testservice
