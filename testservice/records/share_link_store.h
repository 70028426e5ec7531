// Share links of files and the messages the service "sent" (mails, posts, faxes).
//
// A link's password is kept only as a salted hash. Links are reached at
// <address>/share/<code>; the password travels in a POST body, never in the target.
// Kept in memory only. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testservice {

struct ShareLink {
  std::string code;           // random; the last segment of the link
  int64_t file_id = 0;
  std::string owner_id;
  std::string password_hash;  // "" for a link without password
  std::string expires;        // "yyyy-mm-dd hh:nn:ss" UTC, "" for never
  int64_t download_limit = 0; // 0: no limit
  int64_t downloads = 0;
  bool can_upload = false;    // a drop folder
  bool short_form = false;
  std::string info_name, info_email, info_reason;
};

struct SentMessage {
  std::string kind;        // "email", "twitter" or "fax"
  int64_t file_id = 0;
  std::string sender_id;
  std::string recipients;  // addresses or numbers as given
  std::string text;
  std::string link;        // the share link it carried, if any
};

class ShareLinkStore {
 public:
  // Stores the link (password given in clear, kept hashed) and returns its code.
  std::string add(ShareLink link, const std::string& password);
  std::optional<ShareLink> find(const std::string& code) const;
  std::vector<ShareLink> of_file(int64_t file_id) const;
  enum class Open { Ok, Unknown, Expired, WrongPassword, LimitReached };
  // Checks a download through the link and counts it when it may go ahead.
  Open open(const std::string& code, const std::string& password, int64_t& file_id);

  void record(SentMessage message);
  std::vector<SentMessage> sent() const;

 private:
  mutable std::mutex mutex_;  // guards links_ and sent_
  std::vector<ShareLink> links_;
  std::vector<SentMessage> sent_;
};

}  // namespace testservice
