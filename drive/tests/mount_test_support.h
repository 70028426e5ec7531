// Small helpers of the drive's process and mount tests.
#pragma once

#include "platform/tests/fskit_test_util.h"
#include "platform/tests/process_test_support.h"

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace drive_test {

// MountInfoOf and IsMounted start the watch that aborts this test's FUSE mounts should
// it be killed while waiting on one of them (fskit_test_util.h): a test that looks for a
// mount has one.

// The line of /proc/self/mountinfo whose mount point is Folder (empty when none):
// "... mount-point options - type source ...".
inline std::string MountInfoOf(const std::string& Folder) {
  fskit_test::watch_test_mounts();
  for (const std::string& line : process_test::lines_of("/proc/self/mountinfo")) {
    std::istringstream fields(line);
    std::string field, point;
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    if (point == Folder) return line;
  }
  return {};
}

// Whether Folder is a mount point of this process's view.
inline bool IsMounted(const std::string& Folder) {
  fskit_test::watch_test_mounts();
  for (const std::string& line : process_test::lines_of("/proc/self/mountinfo"))
    if (line.find(" " + Folder + " ") != std::string::npos) return true;
  return false;
}

// The regular files below Folder, as paths relative to it; in a cache folder, without the
// drive's record of listed folders (no copy: the drive keeps it open).
inline std::set<std::string> FilesBelow(const std::string& Folder) {
  namespace fs = std::filesystem;
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && it->path().filename().string().rfind(".velmo-listed-folders", 0) != 0)
      names.insert(it->path().lexically_relative(Folder).string());
  return names;
}

// Writes Content through the file system as an application does: open, write, close.
inline bool WriteThrough(const std::string& Path, const std::string& Content) {
  const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, Content.data(), Content.size()) == static_cast<ssize_t>(Content.size());
  return ::close(fd) == 0 && written;
}

}  // namespace drive_test
