// The drive's side of its copies' uploads: which copies are changed, and what a report
// of an upload does to the tree.
#include "drive/drive_upload_handoff.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "drive/drive_cache.h"
#include "drive/drive_editor_files.h"
#include "drive/drive_file_content.h"
#include "drive/uploader_launch.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace fskit = platform::fskit;

// ---- TDrive: copies, changed copies, upload reports ---------------------------------------------

bool TDrive::CopyQuiet(const TCloudFilePtr& Node) { return !HasModifiedContext(Node.get()); }

std::optional<TDrive::TChangedCopy> TDrive::ChangedCopyOf(const std::string& Full,
                                                           const std::vector<std::string>& Names) {
  if (Names.empty()) return std::nullopt;
  std::string drivePath;
  for (const auto& n : Names) {
    if (!IsAcceptableItemName(n)) return std::nullopt;
    drivePath += "\\" + n;
  }
  std::string relative;
  if (!GetCacheRelativeName(drivePath, relative)) return std::nullopt;
  // The folders on the way, listed when the tree does not know them yet.
  TCloudFilePtr folder = RootFolder();
  for (std::size_t i = 0; folder && i + 1 < Names.size(); ++i) {
    bool syncing = false;
    RefreshFolder(folder, false, syncing, {});
    std::lock_guard tree(FTreeLock);
    TCloudFilePtr next;
    if (!folder->GetItemByName(Names[i], next) || !next->IsFolder()) next.reset();
    folder = next;
  }
  if (!folder) {
    LogLine(Full + " - its folder is not on the server", "queue.error");
    return std::nullopt;
  }
  bool syncing = false;
  RefreshFolder(folder, false, syncing, {});
  TChangedCopy copy;
  copy.CopyPath = Full;
  std::lock_guard tree(FTreeLock);
  TCloudFilePtr node;
  const bool known = folder->GetItemByName(Names.back(), node);
  if (!known) {
    // Made on the drive and never uploaded: the node comes back from its copy.
    struct stat st {};
    if (::lstat(Full.c_str(), &st) != 0) return std::nullopt;
    node = TCloudFile::Create(Names.back(), false);
    node->SetSize(st.st_size);
    node->SetAllocationSize(st.st_size);
    node->SetCreationTime(UnixToDateTime(st.st_mtim.tv_sec));
    node->SetLastAccessTime(UnixToDateTime(st.st_atim.tv_sec));
    node->SetLastWriteTime(UnixToDateTime(st.st_mtim.tv_sec));
  }
  if (node->IsFolder() || IsUploadExcluded(*node, relative)) return std::nullopt;
  // Open files hand their copy over when they close.
  if (known && HasModifiedContext(node.get())) return std::nullopt;
  if (!known) folder->Add(node);
  copy.Node = node;
  copy.FileId = node->Id();
  copy.ParentId = folder->Id();
  copy.DrivePath = DriveLetter() + node->FullName();
  copy.Password = node->Password();
  return copy;
}

std::vector<TDrive::TChangedCopy> TDrive::ChangedCopies(std::set<std::string>& Claimed) {
  std::vector<TChangedCopy> result;
  if (!IsMounted()) return result;
  const TCacheFolder cache = Cache();
  std::string base;
  if (!CloudFolder().empty() && !CacheRelativeName(CloudFolder(), "", base)) return result;
  const fs::path top = cache.FullPath(base);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(top, ec))) return result;

  // The marked copies first (the walk never follows a link).
  std::vector<std::pair<std::string, std::vector<std::string>>> marked;  // full path, names below top
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (!IsCopyName(name)) continue;
    const std::string full = it->path().string();
    if (Claimed.count(full) || !IsCacheFileChanged(full) || CacheFileMarkedByThisProgram(full)) continue;
    std::vector<std::string> names;
    for (const auto& part : it->path().lexically_relative(top)) names.push_back(part.string());
    marked.emplace_back(full, std::move(names));
  }

  for (auto& [full, names] : marked) {
    try {
      if (auto copy = ChangedCopyOf(full, names)) {
        Claimed.insert(full);
        result.push_back(std::move(*copy));
      }
    } catch (...) {
      // A folder that cannot be listed now: the mark stays for the next start.
    }
  }
  return result;
}

void TDrive::TakeReportedName(const TCloudFilePtr& Node, const std::string& Name) {
  if (!IsAcceptableItemName(Name) || KeepsNameForDatedCopy(Node->Name(), Name)) return;
  TCloudFilePtr parent = Node->Parent();
  if (!parent) return;
  if (!SameCloudName(Name, Node->Name())) {
    TCloudFilePtr other;
    if (parent->GetItemByName(Name, other) && other != Node) return;  // the name is another node's
  }
  const std::string oldPath = Node->FullName();
  std::string from, to;
  const bool movable = GetCacheRelativeName(oldPath, from);
  Node->Rename(Name);
  const std::string newPath = Node->FullName();
  // The copy goes with its node, unless a copy is at the new name already.
  if (movable && GetCacheRelativeName(newPath, to) && from != to) {
    const TCacheFolder cache = Cache();
    if (!cache.Exists(to)) cache.Move(from, to);
  }
  if (oldPath != newPath) {
    NotifyChange(oldPath, fskit::ChangeAction::RenamedOldName);
    NotifyChange(newPath, fskit::ChangeAction::RenamedNewName);
  }
}

void TDrive::UpdateFileAttributes(const TItemInfo& Item) {
  TCloudFilePtr node;
  bool notify = false;
  std::string relative;  // the copy's place in the cache ("" none)
  {
    // A reported name moves the node with its copy (TakeReportedName): in one step
    // against a finishing download, which puts the copy where the node is.
    std::lock_guard place(CachePlaceLock());
    std::lock_guard tree(FTreeLock);
    if (FindCloudFile(Item.FullName, node) && !node->PreviousName().empty()) node.reset();
    if (!node && !Item.Id.empty()) {
      TCloudFilePtr folder;
      if (FindParentFolder(Item.FullName, folder) && folder->GetItemById(Item.Id, node) &&
          node->PreviousName().empty())
        notify = true;
      else
        node.reset();
    }
    if (!node || node->IsFolder()) return;
    if (Item.Name != node->Name()) TakeReportedName(node, Item.Name);
    if (!GetCacheRelativeName(node->FullName(), relative)) relative.clear();
    node->SetId(Item.Id);
    // A listing asked for before this report knows the item's former size and time.
    node->Touch();
    // A copy that still carries the changed mark holds a newer change than the one
    // reported: its size and time stay until that change is reported.
    const bool unsent = HoldsUnsentChanges(*node);
    const TDateTime written = ParseServerDateTime(Item.LastWriteTime);
    if (!unsent && written > node->LastWriteTime()) node->SetLastWriteTime(written);
    std::int64_t size = 0;
    try {
      std::size_t used = 0;
      size = std::stoll(Item.Size, &used);
      if (used != Item.Size.size() || size < 0) size = 0;
    } catch (...) {
      size = 0;
    }
    if (!unsent) {
      node->SetSize(size);
      node->SetAllocationSize(size);
    }
    node->SetFileAttributes(node->FileAttributes() & ~fskit::kAttributeArchive);
    if (size == 1 && !unsent) {
      struct stat st {};
      if (!relative.empty() && Cache().Stat(relative, st) && st.st_size == 0) {
        node->SetSize(0);
        node->SetAllocationSize(0);
      }
    }
  }
  if (notify) NotifyChange(Item.FullName, fskit::ChangeAction::Modified);

  // The copy and its folder now stand for server items, as downloaded ones do: after a
  // restart while the server is silent they are shown before their folder is listed.
  if (!relative.empty()) {
    MarkItemAt(Cache().FullPath(relative), Item.Id);
    MarkCachedFolder(*node, relative);
  }

  // The server lock that an open editor's lock file asks for.
  RunServerCall([this, node] { LockIfPairedWithLockFile(node); });
}

void TDrive::LockIfPairedWithLockFile(const TCloudFilePtr& Node) {
  if (!LockSession()->UserInfo.CanLockFiles) return;
  std::string id, name;
  {
    std::lock_guard tree(FTreeLock);
    TCloudFilePtr parent = Node->Parent();
    if (Node->Id().empty() || Node->IsLocked() || !parent) return;
    name = Node->Name();
    id = Node->Id();
    const bool revit = name.size() >= 4 && SameCloudName(std::string_view(name).substr(name.size() - 4), ".rvt");
    if (!revit) {
      bool paired = false;
      for (const auto& child : parent->Children())
        if (child != Node && IsLockFileName(child->Name()) &&
            (PairLockFile(name, child->Name()) == TLockPairing::Exact || IsDwlLockOf(name, child->Name())))
          paired = true;
      if (!paired) return;
    }
    if ((Node->FileAttributes() & fskit::kAttributeReadOnly) || Node->IsReadOnly()) return;
  }
  TTarvik client;
  if (client.LockFile(id)) {
    {
      std::lock_guard tree(FTreeLock);
      Node->SetIsLocked(true);
    }
    Notify(name + " has been locked.", neNone);
  } else {
    Notify("Could not lock " + name + ".\r\n" + client.LastStatus(), neCommon);
  }
}
