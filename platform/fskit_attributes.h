// How the kit's items look to Linux: inode numbers, stat records, access bits of an
// open, and which names may exist here. Internal to the file-system kit.
#pragma once

#include "fskit_types.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace platform::fskit {

// Names that cannot be created: "\" is the drive's separator, so "a\b" would be two names.
bool name_has_backslash(const char* name);
// Names that cannot be created or renamed to: a backslash, or a control byte (a line
// break in a name, say), which Windows names never hold and the service refuses.
bool uncreatable_name(const char* name);
// Entries a listing may show: one component, nothing the kernel or the paths would
// misread, and no longer than a Linux name may be (a longer one could be neither opened
// nor copied to a local disk).
bool listable_name(const std::string& name);
// A name from the provider for the log: control bytes escaped, long ones cut.
std::string loggable(const std::string& name);
uint64_t synthetic_inode(const std::string& path);
uint64_t inode_of(const FileInfo& info, const std::string& path);
timespec to_timespec(Time time);
Time from_timespec(const timespec& ts);
// The owner every item is reported with: the mounting user, read once per mount.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};
// The block size folders report (see to_stat).
inline constexpr blksize_t kListingReadSize = 128 * 1024;
struct stat to_stat(const FileInfo& info, const std::string& path, const Owner& owner);
// The answer to a setattr's mode, owner and group (FUSE_SET_ATTR_* in to_set): 0 when
// each asks for what the item shows (a mode may narrow the group's and others' bits),
// else EPERM. The service keeps neither modes nor owners, so nothing else could be kept.
int mode_or_owner_refusal(const FileInfo& info, const std::string& path, const Owner& owner,
                          const struct stat& attr, int to_set);
uint32_t access_of(int flags);
bool wants_write(int flags);

}  // namespace platform::fskit
