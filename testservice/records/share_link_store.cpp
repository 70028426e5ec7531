/*
 * Creates share links with random codes and salted password hashes. Each download through a link
 * is checked for expiry, then password, then download count, in that order. Sent messages are only
 * appended and read back.
 */
#include "testservice/records/share_link_store.h"

#include "testservice/file_store.h"
#include "testservice/secret_hash.h"

namespace testservice {

std::string ShareLinkStore::add(ShareLink link, const std::string& password) {
  // The code is the first 16 characters of a random token. Hashing runs before the lock is taken,
  // so other calls are not blocked while it runs.
  link.code = random_token().substr(0, 16);
  link.password_hash = password.empty() ? std::string() : hash_secret(password);
  std::lock_guard lock(mutex_);
  links_.push_back(link);
  return link.code;
}

std::optional<ShareLink> ShareLinkStore::find(const std::string& code) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : links_)
    if (l.code == code) return l;
  return std::nullopt;
}

std::vector<ShareLink> ShareLinkStore::of_file(int64_t file_id) const {
  std::lock_guard lock(mutex_);
  std::vector<ShareLink> out;
  for (const auto& l : links_)
    if (l.file_id == file_id) out.push_back(l);
  return out;
}

ShareLinkStore::Open ShareLinkStore::open(const std::string& code, const std::string& password,
                                          int64_t& file_id) {
  std::lock_guard lock(mutex_);
  for (auto& l : links_) {
    if (l.code != code) continue;
    // The date form sorts as text.
    if (!l.expires.empty() && utc_now_text() > l.expires) return Open::Expired;
    if (!l.password_hash.empty() && !secret_matches(password, l.password_hash))
      return Open::WrongPassword;
    // With a limit of 3, the third download succeeds and leaves downloads at 3, so the fourth
    // returns LimitReached. A check that fails is never counted.
    if (l.download_limit > 0 && l.downloads >= l.download_limit) return Open::LimitReached;
    ++l.downloads;
    // file_id is written only on Ok; any other result leaves it untouched.
    file_id = l.file_id;
    return Open::Ok;
  }
  return Open::Unknown;
}

void ShareLinkStore::record(SentMessage message) {
  std::lock_guard lock(mutex_);
  sent_.push_back(std::move(message));
}

std::vector<SentMessage> ShareLinkStore::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace testservice
