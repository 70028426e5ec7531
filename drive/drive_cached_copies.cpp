// A folder that this run of the program has not listed yet, while the server is silent,
// is served from the copies the cache keeps for it: documents read before the program
// ended stay usable (read, changed, saved) until the server answers and the folder is
// listed again, whose merge then takes over.
#include "drive/drive.h"
#include "drive/drive_cache.h"

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

void TDrive::MarkCachedFolder(const TCloudFile& Node, const std::string& Relative) {
  std::string parentId;
  {
    std::lock_guard tree(FTreeLock);
    if (TCloudFilePtr parent = Node.Parent()) parentId = parent->Id();
  }
  const auto slash = Relative.rfind('/');
  if (slash == std::string::npos) return;  // the cache's root stands for no one folder
  MarkItemAt(Cache().FullPath(Relative.substr(0, slash)), parentId);
}

bool TDrive::ServeCachedCopies(const TCloudFilePtr& Folder) {
  std::string fullName;
  {
    std::lock_guard tree(FTreeLock);
    if (Folder->TimeLoaded != 0 || !Folder->IsEmpty()) return false;
    fullName = Folder->FullName();
  }
  std::string relative;
  if (!GetCacheRelativeName(fullName, relative)) return false;
  const TCacheFolder cache = Cache();
  if (!cache.HasMarker()) return false;
  std::vector<TLocalCopy> kept;
  std::error_code ec;
  for (auto it = fs::directory_iterator(cache.FullPath(relative), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsCopyName(name) || !IsAcceptableItemName(name)) continue;
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const bool isFolder = S_ISDIR(st.st_mode);
    if (!isFolder && !S_ISREG(st.st_mode)) continue;
    std::string id = ItemMarkOf(path);
    // A copy that names no server item is shown only when it holds work of the user's
    // (a new file never uploaded): anything else could stand for a server item it is not.
    if (id.empty() && (isFolder || !IsCacheFileChanged(path))) continue;
    kept.push_back({name, st.st_size, st.st_mtim.tv_sec, st.st_atim.tv_sec, std::move(id), isFolder});
  }
  if (kept.empty()) return false;
  std::lock_guard tree(FTreeLock);
  // A listing may have come meanwhile.
  if (Folder->TimeLoaded != 0 || !Folder->IsEmpty()) return true;
  AdoptLocalCopies(Folder, kept);
  LogLine(fullName + " - served from the cache while the server does not answer", "list.cached");
  return true;
}
