// Changes whose answer was lost: a rename, move, delete or new folder whose call failed on
// the way may have been done by the server all the same. The drive reads the folder back
// by id before it answers the kernel; while the server stays silent the change is kept
// unsettled and read back once it answers, and the tree follows what the server did.
#include "client/tarvik_api.h"
#include "client/transport_failure.h"
#include "drive/drive.h"
#include "drive/drive_cache.h"

TChangeOutcome TDrive::ReadBackChange(const std::string& FolderId, const TDoneTest& Done) {
  if (FolderId.empty()) return TChangeOutcome::Unknown;
  TTarvik client;
  client.UseShortStallLimit();
  TItemInfoMap items;
  std::int64_t start = 0;
  for (;;) {
    TItemInfoMap page;
    std::int64_t count = 0, total = 0;
    std::string token;
    bool syncing = false;
    try {
      if (!client.GetFolderContents(FolderId, page, start, count, total, false, token, syncing))
        // A folder the server no longer has holds none of the change either.
        return IsTransportFailure(client.LastStatus()) ? TChangeOutcome::Unknown : TChangeOutcome::NotDone;
    } catch (...) {
      return TChangeOutcome::Unknown;  // an answer that cannot be read tells nothing
    }
    if (syncing) return TChangeOutcome::Unknown;
    items.merge(page);
    start += count;
    if (count <= 0 || start >= total) break;
  }
  return Done(items) ? TChangeOutcome::Done : TChangeOutcome::NotDone;
}

TChangeOutcome TDrive::OutcomeOfFailedChange(const std::string& Status, const std::string& FolderId,
                                             const TDoneTest& Done) {
  // A refusal of the server's own changed nothing.
  if (!IsTransportFailure(Status)) return TChangeOutcome::NotDone;
  return ReadBackChange(FolderId, Done);
}

void TDrive::KeepUnsettled(std::string Label, std::string FolderId, TDoneTest Done,
                           std::function<void(bool Done)> Settle) {
  FUnsettled->Keep({std::move(Label),
                    [FolderId = std::move(FolderId), Done = std::move(Done)] { return ReadBackChange(FolderId, Done); },
                    std::move(Settle)});
}

void TDrive::SettleUnsettledChanges() { FUnsettled->Kick(); }

void TDrive::KeepUnsettledMove(const std::string& Path, const TCloudFilePtr& Node, const TCloudFilePtr& Folder,
                               const std::string& Name, const std::string& FolderId, const std::string& Id,
                               std::unique_ptr<TUploadsHold> Hold, const std::string& TargetId,
                               std::unique_ptr<TUploadsHold> TargetHold) {
  // The holds stay on until the change is settled: nothing of the item goes up meanwhile
  // under a name the server may no longer have.
  std::shared_ptr<TUploadsHold> hold(std::move(Hold)), targetHold(std::move(TargetHold));
  auto settle = [this, Node, Folder, Name, Id, TargetId, hold, targetHold](bool Done) {
    if (!Done) return;
    std::string oldFull, newFull;
    {
      std::lock_guard place(CachePlaceLock());
      bool isFile;
      {
        std::lock_guard tree(FTreeLock);
        // A listing that took the item or its new folder out has shown what the server holds.
        if (!Folder || !Node->Parent() || !(Folder == FRootFolder || Folder->Parent())) return;
        isFile = !Node->IsFolder();
        oldFull = Node->FullName();
        TCloudFilePtr replaced;
        if (Folder->GetItemByName(Name, replaced) && replaced != Node) {
          DetachRemovedNode(*replaced, /*ByListing=*/false);
          replaced->Remove();
        }
        const bool moved = Node->Parent() != Folder;
        Node->Remove();
        Node->Rename(Name);
        Folder->Add(Node);
        if (moved) Folder->TimeLoaded = 0;
        newFull = Node->FullName();
      }
      std::string oldRelative, newRelative;
      if (GetCacheRelativeName(oldFull, oldRelative) && GetCacheRelativeName(newFull, newRelative) &&
          oldRelative != newRelative) {
        if (isFile) DropReplacedCopy(oldRelative, newRelative);
        const TCacheFolder cache = Cache();
        if (isFile ? cache.Exists(oldRelative) : (cache.Exists(oldRelative) && !cache.Exists(newRelative)))
          cache.Move(oldRelative, newRelative);
      }
    }
    NotifyChange(oldFull, platform::fskit::ChangeAction::Removed);
    NotifyChange(newFull, platform::fskit::ChangeAction::Added);
    if (targetHold) targetHold->Deleted(TargetId);
    if (hold) hold->Moved(newFull);
  };
  KeepUnsettled(Path + " to " + Name + " (" + Id + ")", FolderId, [Id, Name](const TItemInfoMap& Items) {
    auto it = Items.find(Id);
    return it != Items.end() && it->second.Name == Name;
  }, std::move(settle));
}

void TDrive::KeepUnsettledDelete(const std::string& Path, const TCloudFilePtr& Node, const std::string& FolderId,
                                 const std::string& Id, std::unique_ptr<TUploadsHold> Hold) {
  std::shared_ptr<TUploadsHold> hold(std::move(Hold));
  auto settle = [this, Node, Id, hold](bool Done) {
    if (!Done) return;
    std::string full;
    bool isFolder;
    {
      std::lock_guard tree(FTreeLock);
      isFolder = Node->IsFolder();
      if (Node->Parent()) {
        full = Node->FullName();
        Node->Remove();
      }
    }
    if (!full.empty()) {
      std::string relative;
      if (GetCacheRelativeName(full, relative)) {
        const TCacheFolder cache = Cache();
        if (isFolder) {
          if (cache.Exists(relative)) cache.RemoveTree(relative);
        } else if (cache.Exists(relative)) {
          const std::string copy = cache.FullPath(relative);
          cache.Remove(relative);
          ClearCacheFileChanged(copy);
        }
      }
      NotifyChange(full, platform::fskit::ChangeAction::Removed);
    }
    if (hold) hold->Deleted(Id);
  };
  KeepUnsettled("delete of " + Path + " (" + Id + ")", FolderId,
                [Id](const TItemInfoMap& Items) { return !Items.contains(Id); }, std::move(settle));
}

void TDrive::KeepUnsettledFolder(const std::string& Path, const TCloudFilePtr& Parent, const std::string& Name,
                                 const std::string& FolderId) {
  auto found = std::make_shared<TItemInfo>();
  auto settle = [this, Parent, Name, found](bool Done) {
    if (!Done) return;
    std::string full;
    {
      std::lock_guard tree(FTreeLock);
      TCloudFilePtr known;
      if (!(Parent == FRootFolder || Parent->Parent()) || Parent->GetItemByName(Name, known)) return;
      auto node = TCloudFile::Create(Name, true);
      node->TimeLoaded = 0;  // listed when opened
      AssignItemInfo(*node, *found);
      Parent->Add(node);
      UpdateOverlayState(*node);
      full = node->FullName();
    }
    NotifyChange(full, platform::fskit::ChangeAction::Added);
  };
  KeepUnsettled("new folder " + Path, FolderId,
                [Name, found](const TItemInfoMap& Items) {
                  for (const auto& [id, item] : Items)
                    if (item.Kind == fkFolder && item.Name == Name) {
                      *found = item;
                      return true;
                    }
                  return false;
                },
                std::move(settle));
}
