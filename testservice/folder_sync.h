// Folders the service is still synchronising with their storage provider, and the
// refresh tokens that folder listings hand out while it does.
//
// A listing of the first page that asks for a refresh (getFolderContents with an empty
// refresh switch) is a "refresh listing". For a folder that a test made busy:
//   svc.folder_sync().start(folder, 2);         // hand a token, then 2 busy answers
//   1st refresh listing, no token   -> the folder as it stands + refreshresult/token T
//   listing with T                  -> stillsyncing 1
//   listing with T                  -> stillsyncing 1
//   listing with T                  -> the folder as it stands now; the sync is over
// With hand_token false the refresh listings themselves answer busy (no token is
// handed out) until the busy answers are used up. A folder that is not busy answers
// refresh listings with the plain listing and no token. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace testservice {

class FolderSync {
 public:
  // Makes the folder busy for busy_answers answers (replacing an earlier script for it).
  void start(int64_t folder_id, int busy_answers, bool hand_token = true);
  // Ends the folder's sync at once; its tokens then answer the plain listing.
  void finish(int64_t folder_id);
  bool busy(int64_t folder_id) const;
  // How many tokens were handed out so far (all folders).
  size_t tokens_issued() const;

  enum class Answer {
    List,           // the listing, no token
    ListWithToken,  // the listing and the new token in Decision::token
    StillSyncing,   // only "stillsyncing" 1
    UnknownToken,   // the token was never handed to this user for this folder
  };
  struct Decision {
    Answer answer = Answer::List;
    std::string token;
  };
  // Decides the answer to a refresh listing of the user's folder; token is the refresh
  // token the listing carried ("" for none). Uses up one busy answer when it says so.
  Decision refresh(const std::string& user_id, int64_t folder_id, const std::string& token);

 private:
  struct Sync {
    uint64_t serial = 0;
    int busy_left = 0;
    bool hand_token = true;
  };
  struct Issued {
    std::string user_id;
    int64_t folder_id = 0;
    uint64_t sync_serial = 0;
  };

  mutable std::mutex mutex_;  // guards everything below; no other lock is taken inside
  std::map<int64_t, Sync> syncs_;         // folder id -> running sync
  std::map<std::string, Issued> tokens_;  // refresh token -> what it was handed out for
  uint64_t next_serial_ = 1;
};

}  // namespace testservice
