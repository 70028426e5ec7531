#include "testservice/folder_sync.h"

#include "testservice/secret_hash.h"

namespace testservice {

void FolderSync::start(int64_t folder_id, int busy_answers, bool hand_token) {
  std::lock_guard lock(mutex_);
  syncs_[folder_id] = Sync{next_serial_++, busy_answers < 0 ? 0 : busy_answers, hand_token};
}

void FolderSync::finish(int64_t folder_id) {
  std::lock_guard lock(mutex_);
  syncs_.erase(folder_id);
}

bool FolderSync::busy(int64_t folder_id) const {
  std::lock_guard lock(mutex_);
  return syncs_.count(folder_id) != 0;
}

size_t FolderSync::tokens_issued() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

FolderSync::Decision FolderSync::refresh(const std::string& user_id, int64_t folder_id,
                                         const std::string& token) {
  std::lock_guard lock(mutex_);
  auto sync = syncs_.find(folder_id);
  if (!token.empty()) {
    auto issued = tokens_.find(token);
    // A token of another user or folder tells nothing about this folder's refresh.
    if (issued == tokens_.end() || issued->second.user_id != user_id ||
        issued->second.folder_id != folder_id)
      return {Answer::UnknownToken, {}};
    if (sync == syncs_.end() || sync->second.serial != issued->second.sync_serial)
      return {Answer::List, {}};  // that refresh is over
    if (sync->second.busy_left > 0) {
      --sync->second.busy_left;
      return {Answer::StillSyncing, {}};
    }
    syncs_.erase(sync);
    return {Answer::List, {}};
  }
  if (sync == syncs_.end()) return {Answer::List, {}};
  if (sync->second.hand_token) {
    // Every listing that starts a refresh gets a token of its own; all of them follow
    // the one sync of the folder.
    std::string fresh = random_token();
    tokens_[fresh] = Issued{user_id, folder_id, sync->second.serial};
    return {Answer::ListWithToken, fresh};
  }
  if (sync->second.busy_left > 0) {
    --sync->second.busy_left;
    return {Answer::StillSyncing, {}};
  }
  syncs_.erase(sync);
  return {Answer::List, {}};
}

}  // namespace testservice
