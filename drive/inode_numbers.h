// The inode numbers a drive's nodes show. A node takes its number when it is first
// reported and keeps it for its life, whatever id it learns or name it takes: git's index,
// rsync -H and tar pair files by inode, and a new file whose number changed when its
// first upload gave it an id, or when it was renamed, would be another file to them.
//
// A node first reported with a remote id shows the id (the same number at the next mount
// too), unless a live node shows that number already; any other node gets a number of
// its own above every id the service hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class TCloudFile;

class TInodeNumbers {
 public:
  // Numbers of nodes without an id of their own start here (2^62, far above the ids).
  static constexpr std::uint64_t kOwnNumberBase = std::uint64_t{1} << 62;

  // Node's number: the one it has, or a new one it keeps from now on. Any thread.
  std::uint64_t Of(const TCloudFile& Node);

 private:
  std::mutex FLock;  // guards the two below; a leaf
  // The nodes that show an id as their number. Entries of freed nodes stay until the
  // number is taken again or the map is swept.
  std::unordered_map<std::uint64_t, std::weak_ptr<const TCloudFile>> FIdNumbers;
  std::size_t FSweepAt = 1024;
  std::uint64_t FLastOwn = kOwnNumberBase;
};
