// What tells one version of a file from the next without reading it: a write in place
// changes its size, modification or change time; a new file renamed over it changes its
// identity (device and inode) as well. Times are taken to the nanosecond.
#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

namespace platform::files {

struct ContentStamp {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;
  bool operator==(const ContentStamp&) const = default;
};

// The stamp of an existing file (links followed); nullopt when it cannot be read.
std::optional<ContentStamp> content_stamp(const std::string& path);
// The stamp of what a stat of the file gave.
ContentStamp content_stamp_of(const struct ::stat& st);

}  // namespace platform::files
