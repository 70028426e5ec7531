// Values that the file-system kit and its provider exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::fskit {

// Windows file attribute bits as the handlers keep them.
inline constexpr uint32_t kAttributeReadOnly = 0x1;
inline constexpr uint32_t kAttributeHidden = 0x2;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeArchive = 0x20;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kAttributeTemporary = 0x100;
inline constexpr uint32_t kAttributeOffline = 0x1000;
inline constexpr uint32_t kAttributeNotContentIndexed = 0x2000;

// Windows access bits of an open or create (desired access).
inline constexpr uint32_t kAccessReadData = 0x1;
inline constexpr uint32_t kAccessWriteData = 0x2;
inline constexpr uint32_t kAccessAppendData = 0x4;
inline constexpr uint32_t kAccessReadAttributes = 0x80;
inline constexpr uint32_t kAccessWriteAttributes = 0x100;
inline constexpr uint32_t kAccessDelete = 0x10000;

using Time = std::chrono::system_clock::time_point;

// What a handler reports about one item.
struct FileInfo {
  uint32_t attributes = 0;  // kAttribute* bits; kAttributeDirectory makes it a folder
  Time creation_time{};
  Time last_access_time{};
  Time last_write_time{};
  int64_t size = 0;
  int64_t allocation_size = 0;
  int64_t file_index = 0;  // the item's id; 0 when it has none
  // The number the item shows as its inode (st_ino, a listing's d_ino). A provider that
  // keeps one per item for the item's whole life sets it: programs that pair files by
  // inode (git's index, rsync -H, tar) then see one file while it gains an id or another
  // name. 0: the kit shows file_index, or a number worked out from the path without one.
  uint64_t inode = 0;

  bool is_directory() const { return (attributes & kAttributeDirectory) != 0; }
};

// One entry of an enumeration: its name (one component) and its information.
struct DirEntry {
  std::string name;
  FileInfo info;
  // What get_file_info says of the entry now, when the provider has it at hand: a
  // listing that carries attributes then hands it out instead of asking again.
  std::optional<FileInfo> current;
};

// A handler's own state kept by the kit: one per open file (shared by all of the file's
// handles) and one per enumeration. The kit only stores and hands it back; the
// provider decides what it holds and when to drop it (assign nullptr).
using Context = std::shared_ptr<void>;

// What changed, for notify_directory_change.
enum class ChangeAction { Added, Removed, Modified, MetaDataModified, RenamedOldName, RenamedNewName };

}  // namespace platform::fskit
