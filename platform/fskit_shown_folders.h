// Which folders of a mount are on screen. Linux has no list of the file windows that
// are open, so a folder counts as shown when it was listed through the mount a short
// while ago (a file dialog or a terminal listing it), or when a process of this user
// watches it with inotify (a file manager's window keeps a watch on the folder it shows).
//
// ShownFolders is the kit's record of the listings; watched_inodes reads the inotify
// watches that the processes hold from /proc. Internal to the kit (fskit.h offers the
// questions to the provider).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::fskit {

class ShownFolders {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Listings older than kept are forgotten.
  explicit ShownFolders(std::chrono::milliseconds kept = std::chrono::minutes(1), Clock clock = {});

  // Replaces the clock (tests); empty: the steady clock.
  void set_clock(Clock clock);
  // The folder at path (a drive path) was listed now.
  void listed(const std::string& path);
  // Whether the folder was listed within the last `within` (names compare without regard
  // to ASCII case, as the drive's names do).
  bool listed_within(const std::string& path, std::chrono::milliseconds within) const;
  // The folders listed within the last `within`, as they were listed.
  std::vector<std::string> listed_folders(std::chrono::milliseconds within) const;
  void clear();

 private:
  std::chrono::steady_clock::time_point now() const;
  static std::string key(const std::string& path);

  const std::chrono::milliseconds kept_;
  // Guards clock_ and listed_. A leaf.
  mutable std::mutex mutex_;
  Clock clock_;
  struct Listing {
    std::string path;
    std::chrono::steady_clock::time_point when;
  };
  std::unordered_map<std::string, Listing> listed_;  // key(path) -> last listing
};

// The device number (as stat reports it) of the file system mounted at folder in this
// process's mount namespace; 0 when nothing is mounted there.
dev_t mounted_device(const std::string& folder);

// The inode numbers on device that inotify watches of processes of this user hold
// (read from /proc/<pid>/fdinfo). Processes that cannot be read are skipped.
std::unordered_set<uint64_t> watched_inodes(dev_t device);

// One "inotify wd:... ino:... sdev:..." line of an fdinfo file: its inode and the
// kernel's device number turned into stat's encoding; false for other lines.
bool parse_inotify_line(const std::string& line, uint64_t& inode, dev_t& device);

}  // namespace platform::fskit
