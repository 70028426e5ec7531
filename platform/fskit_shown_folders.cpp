/*
 * Decides which folders of the mounted drive count as shown, using two sources. The first is
 * ShownFolders, a record of folder listings kept under a mutex, with a clock that can be replaced.
 * The second is inotify watches held by this user's processes: mounted_device finds the mount's
 * device number in /proc/self/mountinfo, then watched_inodes walks each owned process's fd
 * directory, keeps descriptors whose link reads anon_inode:inotify, and parses their fdinfo lines
 * with parse_inotify_line. The FileSystem methods at the end either forward to the record in impl_
 * or chain those two calls, and is_watched matches a FileInfo's inode against the resulting set.
 */
#include "fskit_shown_folders.h"

#include "fskit_impl.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform::fskit {

namespace {

// mountinfo writes blanks and a few other bytes of a path as \ooo.
std::string unescape_mountinfo(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs three more bytes after the backslash that parse fully as octal; otherwise
    // the backslash is copied as it is. For example, \040 becomes a blank and the loop skips its
    // three digits.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      char* end = nullptr;
      const long value = std::strtol(digits.c_str(), &end, 8);
      if (end == digits.c_str() + 3) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The hexadecimal value after "name:" in line, or false.
bool hex_field(const std::string& line, const char* name, uint64_t& value) {
  // The tag carries a leading blank, so a name matches only at the start of a field and not inside
  // another field's name.
  const std::string tag = std::string(" ") + name + ":";
  auto at = line.find(tag);
  if (at == std::string::npos) return false;
  const char* start = line.c_str() + at + tag.size();
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(start, &end, 16);
  // Fails when no hex digit follows the colon or when strtoull overflows and sets ERANGE; value
  // may already have been written even then.
  return end != start && errno == 0;
}

bool is_number(const char* name) {
  // An empty name is not a number, and /proc's . and .. entries fail the digit test.
  if (!*name) return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

}  // namespace

ShownFolders::ShownFolders(std::chrono::milliseconds kept, Clock clock) : kept_(kept), clock_(std::move(clock)) {}

void ShownFolders::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::chrono::steady_clock::time_point ShownFolders::now() const {
  // With no clock set, this uses the steady clock. Callers hold mutex_, because set_clock may
  // replace clock_ at the same time.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Folds only ASCII A to Z, so Docs and DOCS share one entry, while bytes outside that range
// compare exactly.
std::string ShownFolders::key(const std::string& path) {
  std::string k = path;
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

void ShownFolders::listed(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto when = now();
  // A later listing in another case replaces both the stored spelling and the time, so
  // listed_folders reports the spelling seen last.
  listed_[key(path)] = {path, when};
  // Forget old listings now and then, so that the record stays small.
  if (listed_.size() > 64) {
    for (auto it = listed_.begin(); it != listed_.end();)
      it = when - it->second.when > kept_ ? listed_.erase(it) : std::next(it);
  }
}

bool ShownFolders::listed_within(const std::string& path, std::chrono::milliseconds within) const {
  std::lock_guard lock(mutex_);
  const auto when = now();
  auto it = listed_.find(key(path));
  // The bound is inclusive: a folder listed exactly `within` ago still counts.
  return it != listed_.end() && when - it->second.when <= within;
}

std::vector<std::string> ShownFolders::listed_folders(std::chrono::milliseconds within) const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  const auto when = now();
  // The order follows the hash map, so the result comes in no sorted order.
  for (const auto& [k, listing] : listed_)
    if (when - listing.when <= within) out.push_back(listing.path);
  return out;
}

void ShownFolders::clear() {
  std::lock_guard lock(mutex_);
  listed_.clear();
}

dev_t mounted_device(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    // The first five blank-separated fields of a mountinfo line are mount id, parent id,
    // major:minor, root and mount point; lines with fewer fields are skipped.
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    if (unescape_mountinfo(point) != folder) continue;
    auto colon = numbers.find(':');
    if (colon == std::string::npos) continue;
    // strtoul stops at the colon, so the text before it gives the major number. For 0:52 this
    // yields major 0 and minor 52.
    const unsigned major_number = static_cast<unsigned>(std::strtoul(numbers.c_str(), nullptr, 10));
    const unsigned minor_number = static_cast<unsigned>(std::strtoul(numbers.c_str() + colon + 1, nullptr, 10));
    return makedev(major_number, minor_number);  // the last mount at the folder wins
  }
  // 0 stands for no match, and watched_inodes treats it as nothing mounted.
  return 0;
}

bool parse_inotify_line(const std::string& line, uint64_t& inode, dev_t& device) {
  // rfind starting at position 0 tests only for the prefix.
  if (line.rfind("inotify ", 0) != 0) return false;
  uint64_t ino = 0, sdev = 0;
  // For a line with ino:2a sdev:800001, inode becomes 0x2a, which is 42. The device becomes
  // makedev(8, 1), because 0x800001 >> 20 is 8 and its low 20 bits are 1.
  if (!hex_field(line, "ino", ino) || !hex_field(line, "sdev", sdev)) return false;
  inode = ino;
  // The kernel's own encoding: 12 bits of major above 20 bits of minor.
  device = makedev(static_cast<unsigned>(sdev >> 20), static_cast<unsigned>(sdev & 0xfffff));
  return true;
}

std::unordered_set<uint64_t> watched_inodes(dev_t device) {
  std::unordered_set<uint64_t> out;
  // Device 0 means nothing is mounted, so no process is scanned.
  if (device == 0) return out;
  const uid_t me = ::getuid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* process = ::readdir(proc)) {
    if (!is_number(process->d_name)) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    struct stat owner {};
    // Only process directories owned by the same uid are read, and a process whose stat fails is
    // skipped too.
    if (::stat(base.c_str(), &owner) != 0 || owner.st_uid != me) continue;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds)) {
      if (!is_number(fd->d_name)) continue;
      char target[64];
      // One byte of target is kept for the terminator. A longer link target is cut to 63 bytes and
      // so cannot equal the 18-byte inotify name.
      const ssize_t n = ::readlink((base + "/fd/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (std::string(target) != "anon_inode:inotify") continue;
      std::ifstream info(base + "/fdinfo/" + fd->d_name);
      std::string line;
      while (std::getline(info, line)) {
        uint64_t inode = 0;
        dev_t on = 0;
        // Only watches on the given device count, so equal inode numbers on other file systems are
        // ignored.
        if (parse_inotify_line(line, inode, on) && on == device) out.insert(inode);
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

// ---- FileSystem's questions ------------------------------------------------------------

uint64_t FileSystem::inode_number(const std::string& path, const FileInfo& info) { return inode_of(info, path); }

bool FileSystem::is_watched(const std::unordered_set<uint64_t>& watched, const std::string& path,
                            const FileInfo& info) {
  // The kernel takes an inode's number from its attributes; the root keeps the number
  // the mount gave it until its attributes are first asked for.
  return watched.count(inode_of(info, path)) > 0 || (path == "\\" && watched.count(FUSE_ROOT_ID) > 0);
}

void FileSystem::set_listing_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  impl_->shown.set_clock(std::move(clock));
}

bool FileSystem::listed_within(const std::string& path, std::chrono::milliseconds within) const {
  return impl_->shown.listed_within(path, within);
}

std::vector<std::string> FileSystem::listed_folders(std::chrono::milliseconds within) const {
  return impl_->shown.listed_folders(within);
}

std::unordered_set<uint64_t> FileSystem::watched_inodes() const {
  // When nothing is mounted, this returns the empty set without reading /proc.
  if (!is_mounted()) return {};
  return fskit::watched_inodes(mounted_device(mount_folder()));
}

}  // namespace platform::fskit
