/*
 * Gives each node an inode number that it keeps for its life. The number is its remote id when
 * that id is below kOwnNumberBase and no live node shows it; otherwise it is the next number above
 * kOwnNumberBase.
 */
#include "drive/inode_numbers.h"

#include "drive/cloud_file.h"
#include "drive/drive.h"

#include <algorithm>

std::uint64_t TInodeNumbers::Of(const TCloudFile& Node) {
  if (const std::uint64_t kept = Node.InodeNumber()) return kept;
  std::lock_guard lock(FLock);
  if (const std::uint64_t kept = Node.InodeNumber()) return kept;  // another thread gave it one
  std::uint64_t number = 0;
  const auto id = static_cast<std::uint64_t>(FileIndexOf(Node.Id()));
  if (id > 0 && id < kOwnNumberBase) {
    auto& holder = FIdNumbers[id];
    if (holder.expired()) {
      holder = Node.weak_from_this();
      if (!holder.expired()) number = id;
    }
    // Expired entries are swept once the map reaches FSweepAt. For example, 800 live entries after
    // a sweep set the next sweep at 1600; 300 set it at 1024.
    if (FIdNumbers.size() >= FSweepAt) {
      std::erase_if(FIdNumbers, [](const auto& entry) { return entry.second.expired(); });
      FSweepAt = std::max<std::size_t>(1024, FIdNumbers.size() * 2);
    }
  }
  if (number == 0) number = ++FLastOwn;
  Node.KeepInodeNumber(number);
  return number;
}
