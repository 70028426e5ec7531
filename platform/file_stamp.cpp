/*
 * Builds a ContentStamp from stat, with times as nanoseconds since the epoch.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

namespace platform::files {

std::optional<ContentStamp> content_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return content_stamp_of(st);
}

ContentStamp content_stamp_of(const struct ::stat& st) {
  // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return ContentStamp{st.st_dev, st.st_ino, static_cast<long long>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace platform::files
