// A folder that this run of the program has not listed yet, while the server is silent,
// is served from the copies the cache keeps for it: documents read before the program
// ended stay usable (read, changed, saved) until the server answers and the folder is
// listed again, whose merge then takes over.
#include "client/date_time.h"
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
  MarkFolderItem(Cache().FullPath(Relative.substr(0, slash)), parentId);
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
  struct TKept {
    std::string Name, Id;
    bool IsFolder = false, Changed = false;
    struct stat St {};
  };
  std::vector<TKept> kept;
  std::error_code ec;
  for (auto it = fs::directory_iterator(cache.FullPath(relative), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    TKept copy;
    copy.Name = it->path().filename().string();
    if (copy.Name == kCacheMarkerName || copy.Name.rfind(".~velmo-download-", 0) == 0 ||
        !IsAcceptableItemName(copy.Name))
      continue;
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &copy.St) != 0) continue;
    copy.IsFolder = S_ISDIR(copy.St.st_mode);
    if (!copy.IsFolder && !S_ISREG(copy.St.st_mode)) continue;
    copy.Id = ItemMarkOf(path);
    copy.Changed = !copy.IsFolder && IsCacheFileChanged(path);
    // A copy that names no server item is shown only when it holds work of the user's
    // (a new file never uploaded): anything else could stand for a server item it is not.
    if (copy.Id.empty() && !copy.Changed) continue;
    kept.push_back(std::move(copy));
  }
  if (kept.empty()) return false;
  std::lock_guard tree(FTreeLock);
  // A listing may have come meanwhile.
  if (Folder->TimeLoaded != 0 || !Folder->IsEmpty()) return true;
  for (const auto& copy : kept) {
    TCloudFilePtr known;
    if (Folder->GetItemByName(copy.Name, known)) continue;
    TCloudFilePtr node = TCloudFile::Create(copy.Name, copy.IsFolder);
    node->SetId(copy.Id);
    if (!copy.IsFolder) {
      node->SetSize(copy.St.st_size);
      node->SetAllocationSize(copy.St.st_size);
    }
    node->SetCreationTime(UnixToDateTime(copy.St.st_mtime));
    node->SetLastAccessTime(UnixToDateTime(copy.St.st_atime));
    node->SetLastWriteTime(UnixToDateTime(copy.St.st_mtime));
    Folder->Add(node);
  }
  LogLine(fullName + " - served from the cache while the server does not answer", "list.cached");
  return true;
}
