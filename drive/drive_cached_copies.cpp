// A folder that this run of the program has not listed yet, while the server is silent,
// is served from what the drive kept of it: the record of the folders it listed before
// (every server item, also of folders that hold no copy: new, empty, or holding only
// folders) and the copies the cache keeps for it. Documents read before the program ended
// stay usable (read, changed, saved), new files can be saved into any folder listed
// before, and no item the server had is answered "not there", until the server answers
// and the folder is listed again, whose merge then takes over.
#include "drive/drive.h"
#include "drive/drive_cache.h"
#include "drive/listed_folders.h"

#include "client/tarvik_api_session.h"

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

std::string TDrive::AccountKey() {
  auto session = LockSession();
  return session->ServerHost + ":" + std::to_string(session->ServerPort) + session->ServerPath + "\n" +
         session->LoginInfo.UserName;
}

std::shared_ptr<TListedFolders> TDrive::ListedFolders() const { return TListedFolders::In(Cache().Root()); }

void TDrive::KeepListing(const TCloudFile& Folder) const {
  if (!Folder.IsFolder() || Folder.Id().empty() || (Folder.TimeLoaded == 0 && !Folder.FromKeptListing())) return;
  auto record = ListedFolders();
  if (!record) return;
  std::vector<TListedItem> items;
  items.reserve(Folder.Count());
  for (const auto& child : Folder.Children()) {
    if (child->Id().empty()) continue;  // not on the server (yet)
    TListedItem item;
    item.Id = child->Id();
    item.Name = child->Name();
    item.Kind = child->IsFolder() ? fkFolder : fkFile;
    item.Size = child->Size();
    item.CreationTime = child->CreationTime();
    item.LastAccessTime = child->LastAccessTime();
    item.LastWriteTime = child->LastWriteTime();
    item.IsEncrypted = child->IsEncrypted();
    item.IsLocked = child->IsLocked();
    item.IsReadOnly = child->IsReadOnly();
    items.push_back(std::move(item));
  }
  record->Keep(AccountKey(), Folder.Id(), std::move(items));
}

void TDrive::KeepListingsAt(std::initializer_list<std::string> Paths) const {
  std::lock_guard tree(FTreeLock);
  for (const auto& path : Paths) {
    TCloudFilePtr folder;
    if (!path.empty() && FindParentFolder(path, folder) && folder->IsFolder()) KeepListing(*folder);
  }
}

bool TDrive::ServeCachedCopies(const TCloudFilePtr& Folder) {
  std::string fullName, id;
  bool isRoot;
  {
    std::lock_guard tree(FTreeLock);
    if (Folder->TimeLoaded != 0 || Folder->FromKeptListing()) return false;
    fullName = Folder->FullName();
    id = Folder->Id();
    isRoot = Folder == FRootFolder;
  }
  std::optional<std::vector<TListedItem>> listed;
  if (auto record = ListedFolders()) {
    const std::string account = AccountKey();
    // The root of a drive on a remote folder has its id from the server only.
    if (id.empty() && isRoot) id = record->RootOf(account, CloudFolder());
    if (!id.empty()) listed = record->Kept(account, id);
  }
  std::vector<TLocalCopy> kept;
  std::string relative;
  const TCacheFolder cache = Cache();
  if (GetCacheRelativeName(fullName, relative) && cache.HasMarker()) {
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
      std::string itemId = ItemMarkOf(path);
      // A copy that names no server item is shown only when it holds work of the user's
      // (a new file never uploaded): anything else could stand for a server item it is not.
      if (itemId.empty() && (isFolder || !IsCacheFileChanged(path))) continue;
      kept.push_back({name, st.st_size, st.st_mtim.tv_sec, st.st_atim.tv_sec, std::move(itemId), isFolder});
    }
  }
  if (!listed && kept.empty()) return false;
  std::lock_guard tree(FTreeLock);
  // A listing may have come meanwhile.
  if (Folder->TimeLoaded != 0 || Folder->FromKeptListing()) return true;
  if (listed) {
    // Added to what the folder holds (nodes this run made or learned stay as they are):
    // the record may be older than they are.
    TListedItems items(std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
    Folder->SetFromKeptListing(true);
    MergeFolderListing(Folder, std::move(items), false, TCloudFile::TreeStamp(), false);
    for (const auto& child : Folder->Children())
      if (!child->IsFolder()) child->TimeLoaded = 0;  // asked again once the server answers
  }
  AdoptLocalCopies(Folder, kept);
  LogLine(fullName + " - served from " + (listed ? "the kept listing" : "the cache") +
              " while the server does not answer",
          "list.cached");
  return true;
}
