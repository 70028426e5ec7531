/*
 * Keeps groups and shares in two vectors under one mutex, which every public method takes;
 * is_member_locked is the membership test for code that already holds it. Group ids count up from
 * 7001 and share ids from 9001.
 */
#include "testservice/records/group_store.h"

#include "testservice/file_store.h"

#include <algorithm>

namespace testservice {

int64_t GroupStore::create_group(const std::string& creator_id, const std::string& title,
                                 const std::string& description) {
  std::lock_guard lock(mutex_);
  Group g;
  g.id = next_group_id_++;
  g.creator_id = creator_id;
  g.title = title;
  g.description = description;
  groups_.push_back(g);
  return g.id;
}

std::optional<Group> GroupStore::group(int64_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& g : groups_)
    if (g.id == id) return g;
  return std::nullopt;
}

// The caller must hold mutex_. The creator counts as a member even though add_member never puts
// them into member_ids.
bool GroupStore::is_member_locked(const Group& g, const std::string& user_id) const {
  return g.creator_id == user_id ||
         std::find(g.member_ids.begin(), g.member_ids.end(), user_id) != g.member_ids.end();
}

std::vector<Group> GroupStore::groups_of(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Group> out;
  for (const auto& g : groups_)
    if (is_member_locked(g, user_id)) out.push_back(g);
  return out;
}

bool GroupStore::add_member(int64_t group_id, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  for (auto& g : groups_) {
    if (g.id != group_id) continue;
    // Adding a user who already belongs, the creator included, changes nothing but still returns
    // true; false only means there is no such group.
    if (!is_member_locked(g, user_id)) g.member_ids.push_back(user_id);
    return true;
  }
  return false;
}

bool GroupStore::is_member(int64_t group_id, const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& g : groups_)
    if (g.id == group_id) return is_member_locked(g, user_id);
  return false;
}

int64_t GroupStore::add_share(Share share) {
  std::lock_guard lock(mutex_);
  // The time is stamped before the duplicate check, so a replacing share given no time gets a
  // fresh one.
  if (share.time.empty()) share.time = utc_now_text();
  for (auto& s : shares_) {
    if (s.item_id == share.item_id && s.group_id == share.group_id &&
        s.user_id == share.user_id) {
      share.id = s.id;
      s = share;
      return s.id;
    }
  }
  share.id = next_share_id_++;
  shares_.push_back(share);
  return share.id;
}

std::vector<Share> GroupStore::shares_of_item(int64_t item_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Share> out;
  for (const auto& s : shares_)
    if (s.item_id == item_id) out.push_back(s);
  return out;
}

bool GroupStore::reaches(const Share& share, const std::string& user_id) const {
  // Direct shares need no group lookup, so they are settled before the lock is taken; a group id
  // that matches no group reaches nobody.
  if (share.group_id == 0) return share.user_id == user_id;
  std::lock_guard lock(mutex_);
  for (const auto& g : groups_)
    if (g.id == share.group_id) return is_member_locked(g, user_id);
  return false;
}

void GroupStore::set_writable(int64_t item_id, bool writable) {
  std::lock_guard lock(mutex_);
  for (auto& s : shares_)
    if (s.item_id == item_id) s.writable = writable;
}

}  // namespace testservice
