#include "fskit_attributes.h"

#include "fskit_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform::fskit {

// Names that cannot be created: "\" is the drive's separator, so "a\b" would be two names.
bool name_has_backslash(const char* name) { return std::strchr(name, '\\') != nullptr; }

bool uncreatable_name(const char* name) {
  for (const char* c = name; *c; ++c)
    if (*c == '\\' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return true;
  return false;
}

// Entries a listing may show: one component, nothing the kernel or the paths would
// misread, and no longer than a Linux name may be (a longer one could be neither opened
// nor copied to a local disk).
bool listable_name(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A name from the provider for the log: control bytes escaped, long ones cut.
std::string loggable(const std::string& name) {
  std::string out;
  for (unsigned char c : name.substr(0, 80)) {
    if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (name.size() > 80) out += "...";
  return out;
}

uint64_t synthetic_inode(const std::string& path) {
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return kSyntheticInodeBase | (hash & (kSyntheticInodeBase - 1));
}

uint64_t inode_of(const FileInfo& info, const std::string& path) {
  if (info.inode) return info.inode;
  return info.file_index > 0 ? static_cast<uint64_t>(info.file_index) : synthetic_inode(path);
}

timespec to_timespec(Time time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

Time from_timespec(const timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

struct stat to_stat(const FileInfo& info, const std::string& path, const Owner& owner) {
  struct stat st {};
  bool read_only = (info.attributes & kAttributeReadOnly) != 0;
  st.st_ino = inode_of(info, path);
  if (info.is_directory()) {
    st.st_mode = S_IFDIR | (read_only ? 0555 : 0755);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (read_only ? 0444 : 0644);
    st.st_nlink = 1;
    st.st_size = info.size;
    st.st_blocks = (std::max(info.allocation_size, info.size) + 511) / 512;
  }
  st.st_uid = owner.uid;
  st.st_gid = owner.gid;
  // A folder's block size is the size of the buffer glibc's readdir reads it with, and
  // the kernel asks for a listing's pages in that size up to the largest request it makes
  // by default (32 pages): a folder of 10,000 items then takes 13 round trips, not 53.
  st.st_blksize = info.is_directory() ? kListingReadSize : 4096;
  st.st_atim = to_timespec(info.last_access_time);
  st.st_mtim = to_timespec(info.last_write_time);
  st.st_ctim = to_timespec(info.last_write_time);
  return st;
}

int mode_or_owner_refusal(const FileInfo& info, const std::string& path, const Owner& owner,
                          const struct stat& attr, int to_set) {
  if (to_set & FUSE_SET_ATTR_MODE) {
    const mode_t shown = to_stat(info, path, owner).st_mode & 0777;
    const mode_t asked = attr.st_mode & 07777;
    // The owner's bits must be the ones shown. The group's and others' may be narrowed
    // (mkstemp and rsync give a copy being written 600): the mount serves its owner alone,
    // so that holds; widened, they could not be kept.
    if ((asked & ~0777) != 0 || (asked & 0700) != (shown & 0700) || (asked & 077 & ~shown) != 0) return EPERM;
  }
  if ((to_set & FUSE_SET_ATTR_UID) && attr.st_uid != owner.uid) return EPERM;
  if ((to_set & FUSE_SET_ATTR_GID) && attr.st_gid != owner.gid) return EPERM;
  return 0;
}

uint32_t access_of(int flags) {
  uint32_t access = kAccessReadAttributes;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: access |= kAccessReadData; break;
    case O_WRONLY: access |= kAccessWriteData | kAccessWriteAttributes; break;
    default: access |= kAccessReadData | kAccessWriteData | kAccessWriteAttributes; break;
  }
  if (flags & O_APPEND) access |= kAccessAppendData;
  return access;
}

bool wants_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

}  // namespace platform::fskit
