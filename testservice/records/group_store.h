// Groups of users and the items shared with them (or with one user directly).
//
// The creator of a group belongs to it like its members. A share of a folder reaches
// the folder and its direct children, and everything below it when it includes
// subfolders; a share may let its users change the items (the default is read only).
// Kept in memory only. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testservice {

struct Group {
  int64_t id = 0;
  std::string creator_id;
  std::string title;
  std::string description;
  std::vector<std::string> member_ids;  // besides the creator
};

struct Share {
  int64_t id = 0;
  int64_t group_id = 0;     // 0: shared with user_id alone
  std::string user_id;      // the one user, when group_id is 0
  int64_t item_id = 0;
  std::string sharer_id;
  std::string comment;
  bool subfolders = true;   // folders: also what lies below the direct children
  bool writable = false;
  std::string time;
};

class GroupStore {
 public:
  int64_t create_group(const std::string& creator_id, const std::string& title,
                       const std::string& description = {});
  std::optional<Group> group(int64_t id) const;
  // The groups the user created or belongs to, in order of creation.
  std::vector<Group> groups_of(const std::string& user_id) const;
  bool add_member(int64_t group_id, const std::string& user_id);
  bool is_member(int64_t group_id, const std::string& user_id) const;

  // Records a share and returns its id (an existing share of the same item with the same
  // group or user is replaced and keeps its id).
  int64_t add_share(Share share);
  std::vector<Share> shares_of_item(int64_t item_id) const;
  // Whether the share reaches the user (the sharer never needs it).
  bool reaches(const Share& share, const std::string& user_id) const;
  // Sets the write permission of every share of an item.
  void set_writable(int64_t item_id, bool writable);

 private:
  bool is_member_locked(const Group& g, const std::string& user_id) const;

  mutable std::mutex mutex_;  // guards everything below; no other lock is taken inside
  std::vector<Group> groups_;
  std::vector<Share> shares_;
  int64_t next_group_id_ = 7001;
  int64_t next_share_id_ = 9001;
};

}  // namespace testservice
