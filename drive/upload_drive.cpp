// The drive that hands its changed copies to the upload program: its requests, its report
// intake and the holds of its renames, moves and deletes.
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
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string FileNamePart(const std::string& Path) {
  const auto cut = Path.find_last_of('/');
  return cut == std::string::npos ? Path : Path.substr(cut + 1);
}

bool HasExtension(const std::string& FileName) {
  const auto dot = FileName.find_last_of('.');
  return dot != std::string::npos && dot + 1 < FileName.size() && dot > 0;
}

}  // namespace

// ---- the drive that hands over ----------------------------------------------------------------

TUploadDrive::TUploadDrive(const std::string& ADriveLetter, const std::string& ADriveLabel,
                           const std::string& ADriveFolder, std::shared_ptr<TUploadHandoff> Handoff,
                           std::shared_ptr<const TDriveOptions> Options)
    : TDrive(ADriveLetter, ADriveLabel, ADriveFolder, std::move(Options)), FHandoff(std::move(Handoff)) {
  std::lock_guard lock(FHandoff->FLock);
  FHandoff->FDrives.insert(this);
}

TUploadDrive::~TUploadDrive() {
  // Unmount first: no handler may queue once the hand-off forgot the drive.
  Unmount();
  FHandoff->Forget(this);
  // The server calls reports asked for end before the drive does.
  FServerCalls.reset();
}

void TUploadDrive::RunServerCall(std::function<void()> Call) { FServerCalls->Post(std::move(Call)); }

void TUploadDrive::QueueUpload(const std::string& LocalName, const TCloudFilePtr& Node, const std::string& ParentId,
                               const std::string& ProcessName) {
  if (!Node) return;
  std::string drivePath, parentId = ParentId, id, password;
  {
    // A node out of the tree has no drive path (its name alone): nothing names its place.
    std::lock_guard tree(FTreeLock);
    drivePath = Node->FullName();
    if (drivePath.rfind('\\', 0) != 0) return;
    if (const TCloudFilePtr parent = Node->Parent()) parentId = parent->Id();
    id = Node->Id();
    password = Node->Password();
  }
  // The caller found the copy before: a rename or move that ran since took the copy along
  // with the node, and the request names the copy where the node is now.
  std::string changedCopy = LocalName;
  const std::string root = Cache().Root() + "/";
  if (LocalName.compare(0, root.size(), root) == 0)
    if (std::string now = GetCacheFileName(drivePath); !now.empty()) changedCopy = std::move(now);
  std::string local = changedCopy;
  if (IsTempCopyProgram(ProcessName)) {
    // An editor's file without extension is its own temporary save.
    if (!HasExtension(FileNamePart(changedCopy))) return;
    const std::string copy = MakeTemporaryCopy(changedCopy, std::time(nullptr));
    if (!copy.empty()) local = copy;
  }
  TUploadHandoff::TItem item;
  item.Request = {id, parentId, local, DriveLetter() + drivePath, password, {}};
  item.ChangedCopy = changedCopy;
  item.Drive = this;
  item.Node = Node;
  FHandoff->Queue(std::move(item));
}

void TUploadDrive::UploadReported(const TItemInfo& Item, const TUploadOutcome& Outcome) {
  TCloudFilePtr node;
  {
    std::lock_guard tree(FTreeLock);
    if (!FindCloudFile(Item.FullName, node)) node.reset();
  }
  // The mark goes first where the upload settled the copy: a copy that keeps it (a newer
  // change waits) keeps the node's size and time too.
  const std::string copy = GetCacheFileName(Item.FullName);
  LogLine(copy + " - reported " + (Outcome.Uploaded ? "uploaded" : "not uploaded") + " (save " + Outcome.Save +
              (Outcome.More ? ", more follows" : "") + (node ? "" : ", no item") + ")",
          "queue");
  if (FHandoff->Reported(this, node, copy, Outcome, Item.Id))
    // The item was deleted on the drive while this upload stored it.
    RunServerCall([this, name = Item.FullName, id = Item.Id] { DeleteUploadedAfterDelete(name, id); });
  else if (Outcome.Uploaded)
    UpdateFileAttributes(Item);
  // Only now a rename or delete that waits for this report goes on: the node has its id.
  FHandoff->Settle(copy, Outcome);
}

namespace {

// The uploads of one item held back during its rename, move or delete.
class THandoffHold : public TDrive::TUploadsHold {
 public:
  THandoffHold(TUploadDrive& Drive, std::string OldPath, std::string OldCopy,
               std::vector<TUploadHandoff::THeldCopy> Held)
      : FDrive(Drive), FOldPath(std::move(OldPath)), FOldCopy(std::move(OldCopy)), FHeld(std::move(Held)) {}
  ~THandoffHold() override {
    if (FEnded) return;
    // The change failed: the item stays where it was. Its requests waiting in the drive go
    // as they were, and what the upload program gave back goes to it again.
    FDrive.Handoff().Release(FHeld, TUploadHandoff::THoldEnd::PutBack);
    for (const auto& held : FHeld)
      if (held.Copy.size() >= FOldCopy.size() && held.Unsent)
        FDrive.QueueUploadAt(FOldPath + DrivePathBelow(held.Copy), true);
  }

  void Moved(const std::string& NewPath) override {
    FEnded = true;
    // An upload that outlived the wait stores the item by its old name when the item had
    // no id: a second item, which its report takes away again.
    for (auto& held : FHeld)
      if (held.Running && held.Copy.size() >= FOldCopy.size())
        held.Stray = FDrive.ItemIdAt(NewPath + DrivePathBelow(held.Copy)).empty();
    for (const auto& id : FDrive.Handoff().Release(FHeld, TUploadHandoff::THoldEnd::Moved))
      FDrive.DeleteUploadedAfterDelete(FOldCopy, id);
    // What the server has not got goes again from the item's new place.
    for (const auto& held : FHeld) {
      if (held.Copy.size() < FOldCopy.size()) continue;
      // Also a save that came during the hold: it marked the copy.
      FDrive.QueueUploadAt(NewPath + DrivePathBelow(held.Copy), held.Unsent);
    }
  }

  void Deleted(const std::string& DeletedId) override {
    FEnded = true;
    for (const auto& id : FDrive.Handoff().Release(FHeld, TUploadHandoff::THoldEnd::Deleted))
      if (id != DeletedId) FDrive.DeleteUploadedAfterDelete(FOldCopy, id);
  }

 private:
  // The drive path below the held item of one of its copies ("" for the item's own).
  std::string DrivePathBelow(const std::string& Copy) const {
    std::string below = Copy.substr(FOldCopy.size());
    std::replace(below.begin(), below.end(), '/', '\\');
    return below;
  }

 private:
  TUploadDrive& FDrive;
  std::string FOldPath;
  std::string FOldCopy;
  std::vector<TUploadHandoff::THeldCopy> FHeld;
  bool FEnded = false;
};

}  // namespace

std::unique_ptr<TDrive::TUploadsHold> TUploadDrive::HoldUploads(const std::string& DrivePath, bool Folder) {
  const std::string copy = GetCacheFileName(DrivePath);
  if (copy.empty()) return nullptr;
  return std::make_unique<THandoffHold>(*this, DrivePath, copy, FHandoff->Hold(copy, Folder));
}

std::vector<TDrive::TLocalCopy> TDrive::LocalOnlyCopies(const std::string& FullName) const {
  std::vector<TLocalCopy> found;
  std::string relative;
  // The root of a drive that shows the service's root is the cache's own root.
  const bool root = FullName.empty() || FullName == "\\";
  if (!GetCacheRelativeName(FullName, relative) && !(root && CloudFolder().empty())) return found;
  const std::string folder = Cache().FullPath(relative);
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsCopyName(name) || !IsAcceptableItemName(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!IsCacheFileChanged(it->path().string())) continue;
    found.push_back({name, st.st_size, st.st_mtim.tv_sec, st.st_atim.tv_sec, {}, false});
  }
  return found;
}

void TDrive::AdoptLocalCopies(const TCloudFilePtr& Folder, const std::vector<TLocalCopy>& Copies) {
  for (const auto& copy : Copies) {
    TCloudFilePtr known;
    if (Folder->GetItemByName(copy.Name, known)) continue;
    TCloudFilePtr node = TCloudFile::Create(copy.Name, copy.IsFolder);
    node->SetId(copy.Id);
    if (!copy.IsFolder) {
      node->SetSize(copy.Size);
      node->SetAllocationSize(copy.Size);
    }
    node->SetCreationTime(UnixToDateTime(copy.Written));
    node->SetLastAccessTime(UnixToDateTime(copy.Accessed));
    node->SetLastWriteTime(UnixToDateTime(copy.Written));
    Folder->Add(node);
  }
}

void TDrive::DeleteUploadedAfterDelete(const std::string& DrivePath, const std::string& Id) {
  FStrayDeletes->Delete(Id, DrivePath + " - what its upload stored after the file's delete");
}

std::string TDrive::ItemIdAt(const std::string& DrivePath) const {
  std::lock_guard tree(FTreeLock);
  TCloudFilePtr node;
  return FindCloudFile(DrivePath, node) ? node->Id() : std::string();
}

void TDrive::QueueUploadAt(const std::string& DrivePath, bool Unsent) {
  TCloudFilePtr node;
  std::string parentId, relative;
  {
    std::lock_guard tree(FTreeLock);
    if (!FindCloudFile(DrivePath, node) || node->IsFolder() || !GetCacheRelativeName(node->FullName(), relative))
      return;
    if (IsUploadExcluded(*node, relative) || (node->FileAttributes() & FILE_ATTRIBUTE_TEMPORARY)) return;
    if (TCloudFilePtr parent = node->Parent()) parentId = parent->Id();
  }
  // An open file that wrote to the copy hands it over at its close.
  if (HasModifiedContext(node.get())) return;
  const std::string copy = Cache().FullPath(relative);
  if (GetFileSize64(copy) < 0 || !(Unsent || IsCacheFileChanged(copy))) return;
  QueueUpload(copy, node, parentId, {});
}

void DeliverUploadReport(const std::string& Bytes, const std::function<TDrive*(const std::string& Letter)>& DriveOf) {
  TUploadOutcome outcome;
  TItemInfo item = ReadUploadReport(Bytes, &outcome);
  const auto colon = item.FullName.find(':');
  if (colon == std::string::npos) return;
  const std::string letter = item.FullName.substr(0, colon + 1);
  item.FullName = item.FullName.substr(colon + 1);
  TDrive* drive = DriveOf(letter);
  if (!drive || !drive->IsMounted()) return;
  if (auto* uploading = dynamic_cast<TUploadDrive*>(drive))
    uploading->UploadReported(item, outcome);
  else if (outcome.Uploaded)
    drive->UpdateFileAttributes(item);
  // A new file's id is the server's item from now on, also for a later start.
  if (outcome.Uploaded) drive->KeepListingsAt({item.FullName});
}
