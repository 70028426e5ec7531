// Namespace changes: items created, renamed, moved and deleted on the drive reach the
// server (folders at once, files by upload), editors' safe-saves become new versions of
// the same remote file, and times and attributes set on the drive stay local.
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/transport_failure.h"
#include "client/velmoapps_common.h"
#include "drive/drive.h"
#include "drive/drive_cache.h"
#include "drive/drive_editor_files.h"
#include "drive/drive_file_content.h"
#include "drive/server_reachability.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fskit = platform::fskit;

namespace {

constexpr int kRenameTimeout = 30000;
constexpr int kServerTimeout = 300000;
constexpr std::int64_t kFailedFolderSeconds = 10;

// The last folder whose creation failed, shared by all drives; both under one lock.
std::mutex gFailedFolderLock;
std::string gFailedFolderName;
TDateTime gFailedFolderTime = 0;

std::string FileNamePart(const std::string& Path) {
  auto cut = Path.find_last_of('\\');
  return cut == std::string::npos ? Path : Path.substr(cut + 1);
}

std::string FolderPart(const std::string& Path) {
  auto cut = Path.find_last_of('\\');
  return cut == std::string::npos ? std::string() : Path.substr(0, cut + 1);
}

std::string WithoutCr(std::string Text) {
  std::replace(Text.begin(), Text.end(), '\r', ' ');
  return Text;
}

[[noreturn]] void FailForStatus(const std::string& Status) {
  throw fskit::Error(Status.find("already exists") != std::string::npos ? fskit::kErrorAlreadyExists
                                                                         : fskit::kErrorNotReady,
                     Status);
}

[[noreturn]] void FailForErrno(const char* What) {
  const int error = errno;
  throw fskit::Error(fskit::windows_error_from_errno(error ? error : EIO), What);
}

TDateTime LocalNow() { return TarvikClock()->Now(); }

// Read-backs of a change whose answer was lost: the server's items of one folder by id.
using TItemsTest = std::function<bool(const TItemInfoMap& Items)>;
// The item Id is there under Name (a rename or a move done).
TItemsTest HoldsAs(std::string Id, std::string Name) {
  return [Id = std::move(Id), Name = std::move(Name)](const TItemInfoMap& Items) {
    auto it = Items.find(Id);
    return it != Items.end() && it->second.Name == Name;
  };
}
// The item Id is no longer there (a delete done).
TItemsTest Lacks(std::string Id) {
  return [Id = std::move(Id)](const TItemInfoMap& Items) { return !Items.contains(Id); };
}
// A folder named Name is there (a new folder made); Found takes it.
TItemsTest HoldsFolder(std::string Name, std::shared_ptr<TItemInfo> Found) {
  return [Name = std::move(Name), Found = std::move(Found)](const TItemInfoMap& Items) {
    for (const auto& [id, item] : Items)
      if (item.Kind == fkFolder && item.Name == Name) {
        if (Found) *Found = item;
        return true;
      }
    return false;
  };
}

}  // namespace

void TDrive::ClientStatus(TTarvik* Sender, const std::string& Status, TResultType ResultType) const {
  if (ResultType == rtOK) return;
  Notify((Sender ? Sender->LastAction() : std::string()) + "\r" + Status, neCommon);
}

bool TDrive::IsUploadExcluded(const TCloudFile& Node, const std::string& Relative) const {
  try {
    if (!Cache().Exists(Relative)) return true;
    if (Node.FileAttributes() & FILE_ATTRIBUTE_TEMPORARY) return true;
    // An item the server has takes its edits whatever its name (a document moved aside by
    // an editor's safe-save excepted): only new content under an excluded name stays local.
    if (!Node.Id().empty() && Node.PreviousName().empty()) return false;
    std::string name = Node.Name();
    auto begin = name.find_first_not_of(' ');
    name = begin == std::string::npos ? std::string() : name.substr(begin, name.find_last_not_of(' ') - begin + 1);
    if (name.empty() || name.front() == '~' || name.rfind(".~", 0) == 0 || name.back() == '~') return true;
    for (const char* ext : {".ac$", ".dbl", ".dwl", ".dwl2", ".tmp"}) {
      const std::string e = ext;
      if (name.size() >= e.size() && SameCloudName(std::string_view(name).substr(name.size() - e.size()), e))
        return true;
    }
    // The Linux editors' lock and temporary files.
    if (IsLockFileName(name) || IsTemporaryName(name)) return true;
    if (auto options = Options(); options->ExcludedByUser && options->ExcludedByUser(name)) return true;
  } catch (...) {
  }
  return false;
}

namespace {

// At the end of a change, however it ends: the record of listed folders takes the folders
// of its paths as the tree now has them.
struct TKeepListingsAfter {
  const TDrive& Drive;
  std::string Path, NewPath;
  ~TKeepListingsAfter() {
    try {
      Drive.KeepListingsAt({Path, NewPath});
    } catch (...) {
    }
  }
};

}  // namespace

// ---- create ------------------------------------------------------------------------------------

void TDrive::CreateFolderItem(const std::string& Path, const TCloudFilePtr& Parent, const std::string& Name) {
  const TKeepListingsAfter keep{*this, Path, {}};
  {
    std::lock_guard lock(gFailedFolderLock);
    if (Path == gFailedFolderName && SecondsBetween(LocalNow(), gFailedFolderTime) < kFailedFolderSeconds)
      throw fskit::Error(fskit::kErrorAccessDenied, "the folder could not be created a moment ago");
  }
  // A server known silent is not asked again per call: the probe in the background finds
  // it back, and until then the folder is refused at once with nothing sent.
  if (ServerReachability().Silent()) {
    LogLine("Could not create " + Path + ". The server could not be reached: it does not answer", "error", true);
    throw fskit::Error(fskit::kErrorNotReady, "the server does not answer; nothing was sent");
  }
  std::string parentId;
  bool isRoot;
  {
    std::lock_guard tree(FTreeLock);
    parentId = Parent->Id();
    isRoot = Parent == FRootFolder;
  }
  TItemInfo item;
  bool made = false, resolved = true;
  std::string status;
  RunWithKeptClient([&](TTarvik& client) {
    client.OnStatus = [this](TTarvik* sender, const std::string& text, TResultType result) {
      ClientStatus(sender, text, result);
    };
    struct Quiet {
      TTarvik& client;
      ~Quiet() { client.OnStatus = nullptr; }
    } quiet{client};
    if (isRoot && parentId.empty()) {
      if (!(resolved = ResolveDriveRoot(client))) return;
      std::lock_guard tree(FTreeLock);
      parentId = Parent->Id();
    }
    made = !parentId.empty() && client.CreateFolder(Name, parentId, item);
    status = client.LastStatus();
  });
  if (!resolved) throw fskit::Error(fskit::kErrorNotReady, "the drive's folder is missing");
  if (!made && !parentId.empty()) {
    // An answer lost on the way: the server may have made the folder all the same.
    auto found = std::make_shared<TItemInfo>();
    switch (OutcomeOfFailedChange(status, parentId, HoldsFolder(Name, found))) {
      case TChangeOutcome::Done:
        made = true;
        item = *found;
        break;
      case TChangeOutcome::Unknown:
        KeepUnsettledFolder(Path, Parent, Name, parentId);
        break;
      case TChangeOutcome::NotDone:
        break;
    }
  }
  if (made) {
    {
      std::lock_guard lock(gFailedFolderLock);
      gFailedFolderName.clear();
      gFailedFolderTime = 0;
    }
    std::lock_guard tree(FTreeLock);
    auto node = TCloudFile::Create(Name, true);
    node->TimeLoaded = LocalNow();
    AssignItemInfo(*node, item);
    Parent->Add(node);
    UpdateOverlayState(*node);
    return;
  }
  if (IsTransportFailure(status)) {
    // Nothing was refused: the same request may go through as soon as the server answers.
    LogLine("Could not create " + Path + ". The server could not be reached: " + WithoutCr(status),
            "error", true);
    throw fskit::Error(fskit::kErrorNotReady, "the server could not be reached");
  }
  {
    std::lock_guard lock(gFailedFolderLock);
    gFailedFolderName = Path;
    gFailedFolderTime = LocalNow();
  }
  LogLine("Could not create " + Path + ". " + WithoutCr(status), "error", true);
  throw fskit::Error(fskit::kErrorAccessDenied, "the folder could not be created");
}

void TDrive::create_file(const std::string& path, std::uint32_t desired_access, std::uint32_t attributes,
                         fskit::Context& file) {
  file = nullptr;
  const std::string name = FileNamePart(path);
  if (name.empty()) return;
  // As every Linux file system: a name is at most 255 bytes.
  if (name.size() > 255) throw fskit::Error(fskit::kErrorFilenameExcedRange, "name too long");
  if (!IsAcceptableItemName(name)) throw fskit::Error(fskit::kErrorInvalidParameter, "not a name");
  // The service's answers cannot carry such a name: it would come back as another one.
  if (!IsValidUtf8(name)) throw fskit::Error(fskit::kErrorInvalidParameter, "not UTF-8");
  const bool isFolder = (attributes & fskit::kAttributeDirectory) != 0;
  attributes &= ~fskit::kAttributeReadOnly;
  TCloudFilePtr parent;
  {
    std::lock_guard tree(FTreeLock);
    if (!FindParentFolder(path, parent) || !parent->IsFolder()) return;
    if (parent->IsReadOnly()) throw fskit::Error(fskit::kErrorAccessDenied);
  }
  if (isFolder) {
    CreateFolderItem(path, parent, name);
    return;
  }

  LockDocumentOf(parent, name);

  // The copy: made new, or cut to nothing when a stale one is left (a file made anew
  // never shows an older file's bytes). It holds work that exists nowhere else.
  std::string relative;
  if (!GetCacheRelativeName(TreeSpelling(path, true), relative))
    throw fskit::Error(fskit::kErrorAccessDenied, "not a cache name");
  const TCacheFolder cache = Cache();
  int fd;
  {
    // Made and marked in one step against Clear and the clean-up, which may be about to
    // delete a stale copy of the same name.
    std::lock_guard place(CachePlaceLock());
    if (!cache.MakeParentFolders(relative)) FailForErrno("the cache folder cannot be made");
    fd = cache.Open(relative, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) FailForErrno("the cached copy cannot be made");
    MarkCacheFileChanged(fd, cache.FullPath(relative));
  }

  const TDateTime now = WholeSecond(NowUTC());
  auto node = TCloudFile::Create(name, false);
  node->SetCreationTime(now);
  node->SetLastAccessTime(now);
  node->SetLastWriteTime(now);
  node->SetFileAttributes(FileAttrMask(attributes) | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE);
  auto info = std::make_shared<TOpenInfo>(node, desired_access);
  info->TakeHandle(fd);
  info->FChangedMarked = true;
  info->FValidTime = now;
  info->FValidSize = 0;
  {
    std::lock_guard tree(FTreeLock);
    // A file made again where an editor moved its document aside (vim: "doc" to "doc~",
    // then a new "doc") is that document's new content: it takes over the remote id, so
    // the backup's later delete stays local and the upload replaces the content.
    TCloudFilePtr previous;
    if (parent->GetItemByPreviousName(name, previous) && !previous->Id().empty() && !previous->IsFolder()) {
      node->SetId(previous->Id());
      previous->SetId({});
      previous->SetPreviousName({});
    } else {
      node->SetMadeHere(true);
    }
    parent->Add(node);
  }
  {
    std::lock_guard lock(FContent->Lock);
    FContent->OpenInfos[node.get()].push_back(info);
  }
  file = info;
}

// ---- rename and move ----------------------------------------------------------------------------

bool TDrive::same_item(const std::string& path, const std::string& other) {
  std::lock_guard tree(FTreeLock);
  TCloudFilePtr a, b;
  return FindCloudFile(path, a) && FindCloudFile(other, b) && a == b;
}

namespace {

// The hold change_begins took on this thread, until the change takes it or ends.
struct TPreparedHold {
  const TDrive* Owner = nullptr;
  std::string TreePath;
  std::unique_ptr<TDrive::TUploadsHold> Hold;
};
thread_local TPreparedHold gPreparedHold;

}  // namespace

void TDrive::RequireAnsweringServer() {
  if (!ServerReachability().ReadyForChange())
    throw fskit::Error(fskit::kErrorNotReady, "the server does not answer; nothing was sent");
}

bool TDrive::IsSafeSaveStep(const TCloudFile& Node, const std::string& Path, const std::string& NewPath,
                            const std::string& Process) const {
  return !Node.IsFolder() && SameCloudName(FolderPart(Path), FolderPart(NewPath)) &&
         (Node.Id().empty() ? IsTemporaryName(Node.Name())
                            : IsSafeSaveAsideName(FileNamePart(NewPath), Process) && IsSafeSavingEditor(Process));
}

void TDrive::change_begins(const std::string& path, const std::string& new_path) {
  change_ends();
  try {
    TCloudFilePtr node;
    bool folder, holds;
    {
      std::lock_guard tree(FTreeLock);
      if (!FindCloudFile(path, node) || node == FRootFolder) return;
      folder = node->IsFolder();
      holds = new_path.empty() || !IsSafeSaveStep(*node, path, new_path, GetOriginatorProcess());
    }
    if (!holds) return;
    const std::string treePath = TreeSpelling(path);
    auto hold = HoldUploads(treePath, folder);
    if (!hold) return;
    gPreparedHold = {this, treePath, std::move(hold)};
  } catch (...) {
    // The change takes its hold itself.
  }
}

void TDrive::change_ends() {
  // A hold the change did not take (it ended early) puts the requests back as they were.
  auto left = std::move(gPreparedHold.Hold);
  gPreparedHold = {};
  left.reset();
}

std::unique_ptr<TDrive::TUploadsHold> TDrive::TakePreparedHold(const std::string& TreePath) {
  if (gPreparedHold.Owner != this || !gPreparedHold.Hold || gPreparedHold.TreePath != TreePath) return nullptr;
  gPreparedHold.Owner = nullptr;
  return std::move(gPreparedHold.Hold);
}

void TDrive::rename_or_move_file(const std::string& path, const std::string& new_path) {
  const TKeepListingsAfter keep{*this, path, new_path};
  if (FFileSystem) FFileSystem->reset_timeout(kRenameTimeout);
  const std::string newName = FileNamePart(new_path);
  if (newName.size() > 255) throw fskit::Error(fskit::kErrorFilenameExcedRange, "name too long");
  if (!IsAcceptableItemName(newName)) throw fskit::Error(fskit::kErrorInvalidParameter, "not a name");
  if (!IsValidUtf8(newName)) throw fskit::Error(fskit::kErrorInvalidParameter, "not UTF-8");
  TCloudFilePtr node, oldParent, newParent;
  std::string id, oldName;
  bool isFile;
  {
    std::lock_guard tree(FTreeLock);
    if (!FindCloudFile(path, node) || node == FRootFolder) throw fskit::Error(fskit::kErrorFileNotFound);
    if (!FindParentFolder(path, oldParent)) oldParent.reset();
    if (!FindParentFolder(new_path, newParent) || !newParent->IsFolder()) newParent.reset();
    if ((oldParent && oldParent->IsReadOnly()) || (newParent && newParent->IsReadOnly()))
      throw fskit::Error(fskit::kErrorAccessDenied);
    // A target folder the tree no longer has (a listing took it out while the system
    // still knew it): nothing could take the item there.
    if (!newParent) throw fskit::Error(fskit::kErrorFileNotFound, "no target folder");
    id = node->Id();
    oldName = node->Name();
    isFile = !node->IsFolder();
  }
  const TCacheFolder cache = Cache();
  std::string oldRelative, newRelative;
  if (!GetCacheRelativeName(TreeSpelling(path), oldRelative) ||
      !GetCacheRelativeName(TreeSpelling(new_path, true), newRelative))
    throw fskit::Error(fskit::kErrorAccessDenied, "not a cache name");
  const std::string process = GetOriginatorProcess();

  // The uploads of the item wait, or go back to the drive, while it changes its name or
  // place: an upload must never store the old name, nor miss the new one. The two steps
  // of a safe-save keep the document's name on the server and need no hold.
  std::unique_ptr<TUploadsHold> hold = TakePreparedHold(TreeSpelling(path));
  bool safeSaveStep;
  {
    std::lock_guard tree(FTreeLock);
    safeSaveStep = IsSafeSaveStep(*node, path, new_path, process);
  }
  if (safeSaveStep) {
    hold.reset();
  } else {
    if (!hold) hold = HoldUploads(TreeSpelling(path), !isFile);
    // The first upload of a new file may have given it its id meanwhile.
    std::lock_guard tree(FTreeLock);
    id = node->Id();
  }
  // Tells the hold where the item went, once the rename is done.
  auto movedTo = [&](const TCloudFilePtr& Item) {
    if (!hold) return;
    std::string now;
    {
      std::lock_guard tree(FTreeLock);
      now = Item->FullName();
    }
    hold->Moved(now);
  };

  // Moves the cache copy along (a folder's only when the new place is free); failures
  // are left alone: the copy is fetched again. Callers hold CachePlaceLock() over the change of
  // the node and the move of its copy, which a finishing download takes to find where
  // the node's copy goes.
  auto moveCopyBetween = [&](const std::string& From, const std::string& To) {
    if (From == To) return;
    if (isFile ? cache.Exists(From) : (cache.Exists(From) && !cache.Exists(To))) cache.Move(From, To);
  };
  auto moveCopy = [&] { moveCopyBetween(oldRelative, newRelative); };
  // A file's copy that must go along: the rename fails when it cannot.
  auto moveFileCopyOrFail = [&] {
    if (cache.Exists(oldRelative) && !cache.Move(oldRelative, newRelative))
      FailForErrno("the cached copy cannot be moved");
  };
  // The item at new_path that the rename replaces: its open handles keep their copy.
  auto pinReplaced = [&] {
    TCloudFilePtr replaced;
    {
      std::lock_guard tree(FTreeLock);
      if (!newParent || !newParent->GetItemByName(newName, replaced) || replaced == node) return TCloudFilePtr();
    }
    PinOpenCopies(replaced, newRelative);
    return replaced;
  };
  auto clientWithStatus = [this](TTarvik& client) {
    client.OnStatus = [this](TTarvik* sender, const std::string& status, TResultType result) {
      ClientStatus(sender, status, result);
    };
  };

  // The item the rename replaces, as rename(2) does: a file, or an empty folder (the
  // kernel refuses any other). Not in the two steps of a safe-save, which keep their own.
  TCloudFilePtr target;
  std::string targetId;
  bool newContent = false, temporarySource = false;
  {
    std::lock_guard tree(FTreeLock);
    if (newParent->GetItemByName(newName, target) && target != node) targetId = target->Id();
    else target.reset();
    newContent = isFile && (id.empty() || node->MadeHere());
    temporarySource = isFile && id.empty() && IsTemporaryName(node->Name()) &&
                      SameCloudName(FolderPart(path), FolderPart(new_path));
  }
  std::unique_ptr<TUploadsHold> targetHold;
  if (target && !safeSaveStep && !temporarySource) {
    if (target->IsFolder() == isFile) throw fskit::Error(fskit::kErrorAccessDenied, "not the same kind of item");
    // A program's new file renamed over a document is the document's new content.
    if (newContent && !targetId.empty()) {
      SaveOverDocument(node, target, newParent, oldRelative, newRelative, std::move(hold));
      return;
    }
    if (isFile) {
      // Nothing of the replaced file may go up any more.
      targetHold = HoldUploads(TreeSpelling(new_path), false);
      {
        std::lock_guard tree(FTreeLock);
        targetId = target->Id();
      }
      if (newContent && !targetId.empty()) {  // its first upload gave it an id meanwhile
        targetHold.reset();
        SaveOverDocument(node, target, newParent, oldRelative, newRelative, std::move(hold));
        return;
      }
    } else {
      // An empty folder goes where the service keeps deleted items, then the folder takes
      // its name.
      if (!targetId.empty()) {
        RequireAnsweringServer();
        TTarvik remover;
        clientWithStatus(remover);
        if (!remover.DeleteFolder(targetId)) {
          Notify("Could not rename " + path + ". " + remover.LastStatus(), neOtherError);
          FailForStatus(remover.LastStatus());
        }
      }
      {
        std::lock_guard tree(FTreeLock);
        target->Remove();
      }
      if (cache.Exists(newRelative)) cache.RemoveTree(newRelative);
    }
  }
  // Once the change is made: the replaced file's requests go, and an upload of it that
  // outlived the wait is followed by a delete of what it stored.
  auto targetGone = [&] {
    if (targetHold) targetHold->Deleted(targetId);
    targetHold.reset();
  };
  // A replaced file shown under a look-alike name has another name on the server, which a
  // rename that replaces does not meet: it goes first.
  auto deleteShownTarget = [&] {
    if (!target || !isFile || targetId.empty() || !HasLookAlikeSeparator(newName)) return;
    TTarvik remover;
    clientWithStatus(remover);
    if (!remover.DeleteFile(targetId)) {
      Notify("Could not rename " + path + ". " + remover.LastStatus(), neOtherError);
      FailForStatus(remover.LastStatus());
    }
  };

  // A move: the folder parts differ.
  if (!SameCloudName(FolderPart(path), FolderPart(new_path))) {
    if (id.empty() && isFile) {
      // A file the server does not know yet moves on the drive alone; its upload goes
      // from its new place (the hold queues it there).
      if (target) pinReplaced();
      {
        std::lock_guard place(CachePlaceLock());
        moveFileCopyOrFail();
        std::lock_guard tree(FTreeLock);
        // An id its first upload's report gave meanwhile names the item left at the old
        // place: that one goes (the hold deletes it), this one is uploaded anew.
        node->SetId({});
        node->Remove();
        if (target) target->Remove();
        node->Rename(newName);
        newParent->Add(node);
      }
      targetGone();
      movedTo(node);
      return;
    }
    if (id.empty()) throw fskit::Error(fskit::kErrorSharingViolation, "the item is not on the server yet");
    std::string folderId, oldParentId;
    {
      std::lock_guard tree(FTreeLock);
      folderId = newParent->Id();
      if (oldParent) oldParentId = oldParent->Id();
    }
    if (folderId.empty()) throw fskit::Error(fskit::kErrorNotReady, "the target folder is not on the server");
    if (FFileSystem) FFileSystem->reset_timeout(kServerTimeout);
    RequireAnsweringServer();
    deleteShownTarget();
    // The folder holds the item's name already (the item it replaces, or another): the
    // item takes a passing name first, so that the move meets none, and its new name last.
    bool aside;
    {
      std::lock_guard tree(FTreeLock);
      TCloudFilePtr clash;
      aside = (newParent->GetItemByName(oldName, clash) && clash != node) ||
              // A replaced folder went where deleted items go, where it may still hold the name.
              (target && SameCloudName(newName, oldName));
    }
    const std::string passing = aside ? AsideNameForMove(id) : oldName;
    if (aside) {
      TTarvik asider;
      clientWithStatus(asider);
      if (!(isFile ? asider.RenameFile(id, passing) : asider.RenameFolder(id, passing))) {
        const TChangeOutcome outcome = OutcomeOfFailedChange(asider.LastStatus(), oldParentId, HoldsAs(id, passing));
        if (outcome == TChangeOutcome::Unknown)
          KeepUnsettledMove(path, node, oldParent, passing, oldParentId, id, std::move(hold));
        if (outcome != TChangeOutcome::Done) {
          Notify("Could not move " + path + ". " + asider.LastStatus(), neOtherError);
          FailForStatus(asider.LastStatus());
        }
      }
    }
    TTarvik client;
    clientWithStatus(client);
    bool addedAsTask = false;
    bool moved = isFile ? client.MoveFiles(id, folderId, addedAsTask) : client.MoveFolders(id, folderId, addedAsTask);
    if (!moved) {
      // An answer lost on the way: the server may have moved the item all the same.
      switch (OutcomeOfFailedChange(client.LastStatus(), folderId, HoldsAs(id, passing))) {
        case TChangeOutcome::Done:
          moved = true;
          break;
        case TChangeOutcome::Unknown:
          KeepUnsettledMove(path, node, newParent, passing, folderId, id, std::move(hold), targetId,
                            std::move(targetHold));
          Notify("Could not move " + path + ". " + client.LastStatus(), neOtherError);
          FailForStatus(client.LastStatus());
        case TChangeOutcome::NotDone:
          break;
      }
    }
    if (!moved) {
      if (aside) {
        TTarvik back;
        if (!(isFile ? back.RenameFile(id, oldName) : back.RenameFolder(id, oldName)))
          LogLine(path + " - its name could not be given back after a failed move: " + back.LastStatus(), "error", true);
      }
      Notify("Could not move " + path + ". " + client.LastStatus(), neOtherError);
      FailForStatus(client.LastStatus());
    }
    // The copy goes along under the name the item has on the server now, and takes the
    // new name with the node.
    std::string movedRelative = oldRelative;
    {
      std::lock_guard place(CachePlaceLock());
      std::string moved;
      {
        std::lock_guard tree(FTreeLock);
        node->Remove();
        node->Rename(passing);
        newParent->Add(node);
        newParent->TimeLoaded = 0;
        moved = node->FullName();
      }
      if (GetCacheRelativeName(moved, movedRelative)) moveCopyBetween(oldRelative, movedRelative);
      else movedRelative = oldRelative;
    }
    if (addedAsTask)
      Notify(std::string("The ") + (isFile ? "file" : "folder") + " \"" + path +
                 "\" will be relocated during a background task. You can monitor the task in the Dashboard, Velmo "
                 "Sync Tasks.",
             neNone);
    // A move that also renames: the new name goes to the server too, and replaces the
    // file of that name there.
    if (newName != passing) {
      TTarvik renamer;
      clientWithStatus(renamer);
      bool renamed = isFile ? renamer.RenameFile(id, newName) : renamer.RenameFolder(id, newName);
      if (!renamed) {
        const TChangeOutcome outcome = OutcomeOfFailedChange(renamer.LastStatus(), folderId, HoldsAs(id, newName));
        renamed = outcome == TChangeOutcome::Done;
        if (outcome == TChangeOutcome::Unknown)
          KeepUnsettledMove(path, node, newParent, newName, folderId, id, std::move(hold), targetId,
                            std::move(targetHold));
      }
      if (!renamed) {
        // The item is in its new folder under its passing name, and so is its copy.
        Notify("Could not rename " + path + ". " + renamer.LastStatus(), neOtherError);
        FailForStatus(renamer.LastStatus());
      }
      if (isFile) pinReplaced();
      std::lock_guard place(CachePlaceLock());
      if (isFile) DropReplacedCopy(movedRelative, newRelative);
      {
        std::lock_guard tree(FTreeLock);
        node->Rename(newName);
      }
      moveCopyBetween(movedRelative, newRelative);
    }
    targetGone();
    movedTo(node);
    return;
  }

  // A server file an editor renames to a temporary name: the first step of its safe-save,
  // kept local. Another program's rename reaches the server (below).
  if (safeSaveStep && !id.empty()) {
    pinReplaced();
    std::lock_guard place(CachePlaceLock());
    if (cache.Exists(oldRelative)) cache.Move(oldRelative, newRelative);
    if (newParent) {
      std::lock_guard tree(FTreeLock);
      node->SetPreviousName(node->Name());
      node->Rename(newName);
    }
    return;
  }

  // A rename of a server item.
  if (!id.empty()) {
    if (FFileSystem) FFileSystem->reset_timeout(kServerTimeout);
    RequireAnsweringServer();
    deleteShownTarget();
    TTarvik client;
    clientWithStatus(client);
    const bool renamed = isFile ? client.RenameFile(id, newName) : client.RenameFolder(id, newName);
    if (!renamed) {
      std::string folderId;
      {
        std::lock_guard tree(FTreeLock);
        folderId = newParent->Id();
      }
      // An answer lost on the way: the server may have renamed the item all the same.
      const TChangeOutcome outcome = OutcomeOfFailedChange(client.LastStatus(), folderId, HoldsAs(id, newName));
      if (outcome == TChangeOutcome::Unknown)
        KeepUnsettledMove(path, node, newParent, newName, folderId, id, std::move(hold), targetId, std::move(targetHold));
      if (outcome != TChangeOutcome::Done) {
        Notify("Could not rename " + path + ". " + client.LastStatus(), neOtherError);
        FailForStatus(client.LastStatus());
      }
    }
    pinReplaced();
    {
      std::lock_guard place(CachePlaceLock());
      if (isFile) DropReplacedCopy(oldRelative, newRelative);
      if (newParent) {
        std::lock_guard tree(FTreeLock);
        node->Rename(newName);
        // Renamed to a temporary name: maybe the first step of a program's safe-save.
        node->SetAsideFrom(isFile && IsSafeSaveAsideName(newName, process) ? oldName : std::string());
      }
      moveCopy();
    }
    targetGone();
    movedTo(node);
    return;
  }

  // A local file with a temporary name renamed into place: the second step of a
  // safe-save. The new content takes the document's remote id and is uploaded as its
  // new version.
  bool temporary;
  {
    std::lock_guard tree(FTreeLock);
    temporary = isFile && IsTemporaryName(node->Name());
  }
  if (temporary && newParent) {
    pinReplaced();
    // A document another program renamed to a temporary name on the server takes its name
    // back there; then it is the document moved aside, as an editor's local rename leaves it.
    TCloudFilePtr serverAside;
    {
      std::lock_guard tree(FTreeLock);
      for (const auto& child : newParent->Children())
        if (child != node && !child->IsFolder() && !child->Id().empty() && child->PreviousName().empty() &&
            SameCloudName(child->AsideFrom(), newName))
          serverAside = child;
    }
    if (serverAside) {
      std::string asideId;
      {
        std::lock_guard tree(FTreeLock);
        asideId = serverAside->Id();
      }
      TTarvik back;
      if (back.RenameFile(asideId, newName)) {
        std::lock_guard tree(FTreeLock);
        serverAside->SetAsideFrom({});
        serverAside->SetPreviousName(newName);
      } else {
        LogLine(new_path + " - the document moved aside could not take its name back: " + back.LastStatus(), "error",
                true);
      }
    }
    // The document moved aside under a temporary name leaves the tree below: handles open
    // on it keep its content.
    TCloudFilePtr aside;
    std::string asideRelative;
    {
      std::lock_guard tree(FTreeLock);
      if (!newParent->GetItemByPreviousName(newName, aside) || aside == node ||
          !GetCacheRelativeName(aside->FullName(), asideRelative))
        aside.reset();
    }
    if (aside) PinOpenCopies(aside, asideRelative, /*Detach=*/true);
    // The new file's node takes the document's place: a handle still open on the new file
    // writes on to what the document's name shows, and hands it over at its close.
    const TCloudFilePtr& fresh = node;
    std::string parentId;
    {
      std::lock_guard place(CachePlaceLock());
      moveFileCopyOrFail();
      std::lock_guard tree(FTreeLock);
      fresh->SetFileAttributes(FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
      fresh->SetAllocationSize(node->Size());
      fresh->SetMadeHere(false);  // the document now
      TCloudFilePtr previous;
      if (newParent->GetItemByPreviousName(newName, previous) && previous != node) {
        fresh->SetId(previous->Id());
        previous->SetId({});
        previous->SetPreviousName({});
        std::string previousRelative;
        if (GetCacheRelativeName(previous->FullName(), previousRelative) && previousRelative != newRelative &&
            !IsCacheFileProtected(cache.FullPath(previousRelative)))
          cache.Remove(previousRelative);
        DetachRemovedNode(*previous, /*ByListing=*/false);
        previous->Remove();
      } else if (TCloudFilePtr replaced; newParent->GetItemByName(newName, replaced) && replaced != node &&
                                         !replaced->IsFolder() && !replaced->Id().empty()) {
        // Renamed straight over the document (gedit, LibreOffice): the same document.
        fresh->SetId(replaced->Id());
        replaced->Remove();
      }
      node->Remove();
      node->Rename(newName);
      newParent->Add(node);
      parentId = newParent->Id();
    }
    bool upload;
    {
      std::lock_guard tree(FTreeLock);
      upload = !IsUploadExcluded(*fresh, newRelative);
    }
    // Whatever its size: an empty save is the document's new content too. A handle of the
    // new file that wrote to it hands it over at its close.
    if (upload && GetFileSize64(cache.FullPath(newRelative)) >= 0 && !HasModifiedContext(node.get()))
      QueueUpload(cache.FullPath(newRelative), fresh, parentId, process);
    return;
  }

  // Any other rename of an item the server does not know yet. The file keeps its node,
  // which its open handles hold: it replaces a file the server does not know either.
  TCloudFilePtr kept = node;
  if (isFile) pinReplaced();
  std::string parentId;
  {
    std::lock_guard place(CachePlaceLock());
    if (isFile) moveFileCopyOrFail();
    std::lock_guard tree(FTreeLock);
    // As for a move: an id that came meanwhile names the item left under the old name.
    if (isFile) node->SetId({});
    if (newParent) {
      node->Rename(newName);
      parentId = newParent->Id();
    }
  }
  targetGone();
  if (!isFile) {
    movedTo(kept);
    return;
  }
  bool upload;
  {
    std::lock_guard tree(FTreeLock);
    upload = !IsUploadExcluded(*kept, newRelative) && !(kept->FileAttributes() & FILE_ATTRIBUTE_TEMPORARY);
  }
  if (hold) {
    // The hold queues what the server has not got at the new name.
    movedTo(kept);
    hold.reset();
  }
  if (upload && GetFileSize64(cache.FullPath(newRelative)) > 0)
    QueueUpload(cache.FullPath(newRelative), kept, parentId, process);
}

// ---- delete ----------------------------------------------------------------------------------------

void TDrive::delete_file(const std::string& path) {
  const TKeepListingsAfter keep{*this, path, {}};
  TCloudFilePtr node, parent;
  std::string id;
  bool isFolder;
  {
    std::lock_guard tree(FTreeLock);
    if (!FindCloudFile(path, node) || node == FRootFolder) return;
    isFolder = node->IsFolder();
  }
  // Nothing of the item may go up after its delete: waiting uploads go back, a running
  // one ends first (its item is then deleted with the rest).
  std::unique_ptr<TUploadsHold> hold = TakePreparedHold(TreeSpelling(path));
  if (!hold) hold = HoldUploads(TreeSpelling(path), isFolder);
  {
    std::lock_guard tree(FTreeLock);
    parent = node->Parent();
    id = node->Id();
  }
  const TCacheFolder cache = Cache();
  std::string relative;
  const bool hasCopy = GetCacheRelativeName(TreeSpelling(path), relative);
  bool deleted = false;
  // An answer lost on the way: the server may have deleted the item all the same. While
  // that cannot be told, the change waits unsettled with the item's hold.
  auto deletedDespiteLostAnswer = [&](const std::string& Status) {
    std::string folderId;
    {
      std::lock_guard tree(FTreeLock);
      if (parent) folderId = parent->Id();
    }
    const TChangeOutcome outcome = OutcomeOfFailedChange(Status, folderId, Lacks(id));
    if (outcome == TChangeOutcome::Unknown) KeepUnsettledDelete(path, node, folderId, id, std::move(hold));
    return outcome == TChangeOutcome::Done;
  };

  if (isFolder) {
    if (id.empty()) throw fskit::Error(fskit::kErrorAccessDenied, "the folder is not on the server");
    RequireAnsweringServer();
    TTarvik client;
    if (!client.DeleteFolder(id) && !deletedDespiteLostAnswer(client.LastStatus())) {
      Notify("Could not delete folder. " + client.LastStatus(), neOtherError);
      throw fskit::Error(fskit::kErrorNotReady, "the server did not delete the folder");
    }
    {
      std::lock_guard tree(FTreeLock);
      node->Remove();
    }
    if (hold) hold->Deleted(id);
    if (hasCopy && cache.Exists(relative)) cache.RemoveTree(relative);
    return;
  }

  if (hasCopy) PinOpenCopies(node, relative);
  if (!id.empty()) {
    RequireAnsweringServer();
    TTarvik client;
    if (!client.DeleteFile(id) && !deletedDespiteLostAnswer(client.LastStatus())) {
      Notify("Could not delete file. " + client.LastStatus(), neOtherError);
      throw fskit::Error(fskit::kErrorNotReady, "the server did not delete the file");
    }
    std::lock_guard tree(FTreeLock);
    node->Remove();
    deleted = true;
  } else {
    deleted = true;
    {
      std::lock_guard tree(FTreeLock);
      TCloudFilePtr same;
      if (parent && parent->GetItemByName(node->Name(), same) && same == node) node->Remove();
    }
    UnlockDocumentOf(parent, FileNamePart(path));
  }
  if (deleted && hold) hold->Deleted(id);
  if (deleted && hasCopy && cache.Exists(relative)) {
    const std::string full = cache.FullPath(relative);
    cache.Remove(relative);
    ClearCacheFileChanged(full);
  }
}

bool TDrive::is_directory_empty(const std::string& path) {
  TCloudFilePtr node;
  bool listed;
  {
    std::lock_guard tree(FTreeLock);
    if (!FindCloudFile(path, node)) return true;
    if (!node->IsFolder()) return true;
    listed = node->Id().empty() ||
             (node->TimeLoaded != 0 &&
              SecondsBetween(TarvikClock()->Now(), node->TimeLoaded) < Options()->FolderRefreshTimeout);
  }
  // A folder never listed, or listed longer ago than the refresh period (others may have
  // filled it since), is not known to be empty: it is listed first (before a delete asks
  // the server to remove it with all it holds), and counts as not empty when that fails.
  // While the server is known silent it is not asked: the delete that follows would be
  // refused at once, and so is this.
  if (!listed && ServerReachability().Silent())
    throw fskit::Error(fskit::kErrorNotReady, "the server does not answer; nothing was sent");
  if (!listed) {
    try {
      bool syncing = false;
      RefreshFolder(node, true, syncing, {});
      if (syncing) return false;
    } catch (...) {
      return false;
    }
    std::lock_guard tree(FTreeLock);
    if (node->TimeLoaded == 0) return false;
  }
  std::lock_guard tree(FTreeLock);
  return node->IsEmpty();
}

// ---- attributes and times ------------------------------------------------------------------------

namespace {

// A kit time as the drive keeps it: its whole second.
std::optional<TDateTime> KeptTime(const std::optional<fskit::Time>& Time) {
  if (!Time) return std::nullopt;
  return WholeSecond(TimePointToDateTime(*Time));
}

timespec CopyTime(const std::optional<TDateTime>& Time) {
  if (!Time) return {0, UTIME_OMIT};
  return {static_cast<time_t>(DateTimeToUnix(*Time)), 0};
}

}  // namespace

void TDrive::SetFolderTimes(const std::string& Path, const std::optional<TDateTime>& Access,
                            const std::optional<TDateTime>& Write) {
  std::lock_guard tree(FTreeLock);
  TCloudFilePtr node;
  if (!FindCloudFile(Path, node) || !node->IsFolder()) return;
  if (node->SetTimesBase() == 0) node->SetSetTimesBase(node->LastWriteTime());
  if (Access) node->SetLastAccessTime(*Access);
  if (Write) node->SetLastWriteTime(*Write);
}

void TDrive::set_file_attributes(const std::string& path, const fskit::Context& file,
                                 const fskit::AttributeChange& change) {
  const auto access = KeptTime(change.last_access_time);
  const auto write = KeptTime(change.last_write_time);
  auto info = OpenInfoOf(file);
  if (!info || !info->FCloudFile) {
    // A folder (it has no context): the service takes no times of folders, so the node
    // keeps them (MergeFolderListing) and they never fail a request (rsync, tar).
    if (access || write) SetFolderTimes(path, access, write);
    return;
  }
  TCloudFile& node = *info->FCloudFile;
  bool detached;
  {
    std::lock_guard lock(info->FLock);
    detached = info->FDetached;
  }
  const std::uint32_t flags = change.attributes & ~fskit::kAttributeReadOnly;
  bool newWrite = false;
  if (!detached) {
    std::lock_guard tree(FTreeLock);
    if (!node.IsFolder() && flags != 0) {
      std::uint32_t attributes = FileAttrMask(flags) | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
      node.SetFileAttributes(attributes);
      UpdateOverlayState(node);
      attributes = node.FileAttributes();
      if (node.IsReadOnly()) {
        attributes |= FILE_ATTRIBUTE_READONLY;
        if (node.IsLocked()) attributes |= FILE_ATTRIBUTE_TEMPORARY;
      }
      node.SetFileAttributes(attributes);
      NotifyChange(node.FullName(), fskit::ChangeAction::MetaDataModified);
    }
    if (change.creation_time) node.SetCreationTime(WholeSecond(TimePointToDateTime(*change.creation_time)));
    newWrite = write && *write != node.LastWriteTime();
    // The server keeps a file's time only from an upload, which a read-only file never gets.
    if (newWrite && (node.FileAttributes() & fskit::kAttributeReadOnly))
      throw fskit::Error(fskit::kErrorAccessDenied, "the time of a read-only file cannot be kept");
  }
  if (!access && !write) return;
  // A new write time is a change for the server, carried by the next upload as the file's
  // time (the copy's): the copy takes it, downloaded first as for a write, and stays marked
  // as changed until then. A copy that cannot be had fails the request: nothing would keep
  // the time.
  const int copy = newWrite ? CopyHandle(path, *info, 0, 0, /*Whole=*/true, /*Create=*/true) : -1;
  const timespec times[2] = {CopyTime(access), CopyTime(write)};
  std::lock_guard lock(info->FLock);
  int target = copy >= 0 ? copy : info->FHandle;
  int opened = -1;
  if (target < 0 && !detached) {
    std::string relative;
    if (GetCacheRelativeName(TreeSpelling(path), relative)) opened = target = Cache().Open(relative, O_RDONLY);
  }
  const bool set = target >= 0 && ::futimens(target, times) == 0;
  const int error = errno;
  struct stat st {};
  const bool empty = target >= 0 && ::fstat(target, &st) == 0 && st.st_size == 0;
  if (opened >= 0) ::close(opened);
  if (newWrite && !set) throw fskit::Error(fskit::windows_error_from_errno(error), "the copy keeps its time");
  if (detached) return;
  std::lock_guard tree(FTreeLock);
  // An access time alone the server cannot take: the node keeps it (MergeFolderListing).
  if (access && !newWrite && node.SetTimesBase() == 0) node.SetSetTimesBase(node.LastWriteTime());
  if (access) node.SetLastAccessTime(*access);
  if (write) node.SetLastWriteTime(*write);
  info->FValidTime = node.LastWriteTime();
  info->FValidSize = node.Size();
  // The close hands the copy over. An empty file made here is the close's own decision
  // (it is sent when its time was set before its creation).
  if (newWrite && (!node.Id().empty() || !empty)) info->FModified = true;
}
