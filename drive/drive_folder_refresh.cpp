// Background folder refresh and the folders on screen (drive_folder_refresh.h).
#include "drive/drive_folder_refresh.h"

#include "drive/drive.h"

#include "client/tarvik_api.h"

#include <unordered_set>

namespace fskit = platform::fskit;

// The recursion only goes into sub-folders whose TimeLoaded is not 0, so a branch that was never
// loaded, or was already invalidated, is not walked. Files are skipped because the loop only calls
// back for folders.
void InvalidateFolder(TCloudFile& Folder) {
  Folder.TimeLoaded = 0;
  if (!Folder.IsFolder()) return;
  for (const auto& child : Folder.Children())
    if (child->IsFolder() && child->TimeLoaded != 0) InvalidateFolder(*child);
}

// ---- TFolderRefreshPolls ------------------------------------------------------------------

std::shared_ptr<TFolderRefreshPolls> MakeFolderRefreshPolls() { return std::make_shared<TFolderRefreshPolls>(); }

TFolderRefreshPolls::~TFolderRefreshPolls() { Stop(); }

// Entries are taken out of FPolls before the thread is joined, so a second caller cannot join the
// same thread.
void TFolderRefreshPolls::JoinFinished(std::unique_lock<std::mutex>& Lock) {
  for (auto it = FPolls.begin(); it != FPolls.end();) {
    if (!it->Done) {
      ++it;
      continue;
    }
    std::thread thread = std::move(it->Thread);
    it = FPolls.erase(it);
    // The lock is dropped for the join because an ending thread still holds FLock in its
    // lock_guard after setting Done; joining under the lock could wait on it forever.
    Lock.unlock();
    if (thread.joinable()) thread.join();
    Lock.lock();
  }
}

bool TFolderRefreshPolls::Start(std::function<void()> Body) {
  std::unique_lock lock(FLock);
  // Joining ended polls first keeps FPolls from growing with finished entries across many Start
  // calls.
  JoinFinished(lock);
  if (FStopping) return false;
  // A std::list iterator stays valid while other entries are added or erased, so the thread can
  // keep `poll` for its whole run.
  auto poll = FPolls.emplace(FPolls.end());
  // The thread marks itself done under the lock, so not before it is stored.
  poll->Thread = std::thread([this, poll, Body = std::move(Body)]() mutable {
    try {
      Body();
    } catch (...) {
      // A poll ends quietly; its refresh has reported its own failure.
    }
    Body = nullptr;  // what the body held goes before the poll counts as done
    std::lock_guard done(FLock);
    poll->Done = true;
    // This wakes Stop's wait, which rechecks whether every poll is Done.
    FWake.notify_all();
  });
  return true;
}

bool TFolderRefreshPolls::Pause(std::chrono::milliseconds Rule) {
  const auto length = TarvikClock()->PauseLength(Rule);
  std::unique_lock lock(FLock);
  // The predicate makes the wait end early only when FStopping is set. Notifies from finishing
  // polls re-check it and keep waiting for the rest of the length.
  FWake.wait_for(lock, length, [this] { return FStopping; });
  return !FStopping;
}

bool TFolderRefreshPolls::Stopping() const {
  std::lock_guard lock(FLock);
  return FStopping;
}

void TFolderRefreshPolls::Stop() {
  std::unique_lock lock(FLock);
  // The flag is set before the notify so that every Pause under way sees it and returns false. A
  // body that does not pause keeps Stop waiting until it returns.
  FStopping = true;
  FWake.notify_all();
  FWake.wait(lock, [this] {
    for (const auto& poll : FPolls)
      if (!poll.Done) return false;
    return true;
  });
  JoinFinished(lock);
}

void TFolderRefreshPolls::Resume() {
  std::lock_guard lock(FLock);
  // Only the flag is cleared; Stop already joined every thread.
  FStopping = false;
}

std::size_t TFolderRefreshPolls::Running() const {
  std::lock_guard lock(FLock);
  std::size_t n = 0;
  for (const auto& poll : FPolls)
    if (!poll.Done) ++n;
  return n;
}

// ---- TDrive -------------------------------------------------------------------------------

void TDrive::StopFolderRefreshPolls() { FRefreshPolls->Stop(); }

void TDrive::ResumeFolderRefreshPolls() { FRefreshPolls->Resume(); }

std::size_t TDrive::RunningFolderRefreshPolls() const { return FRefreshPolls->Running(); }

void TDrive::StartFolderRefreshPoll(const TCloudFilePtr& Folder, const std::string& Token) {
  // When the polls are stopped, Start returns false and the poll is dropped without remark.
  if (!Folder || Token.empty()) return;
  FRefreshPolls->Start([this, Folder, Token] { PollFolderRefresh(Folder, Token); });
}

std::string TDrive::DrivePathOf(const TCloudFilePtr& Folder) const {
  std::lock_guard lock(FTreeLock);
  // Walking the parents needs FTreeLock, which is held for the whole walk.
  if (!Folder || !FRootFolder) return {};
  // Only a node still in this drive's tree has a path: a merge or a delete may have
  // taken it out while a poll held it.
  for (TCloudFilePtr node = Folder; node != FRootFolder; node = node->Parent())
    if (!node) return {};
  return DriveLetter() + Folder->FullName();
}

// With a letter prefix L, the path L alone maps to the kit root "\", L + "\a" maps to "\a", and L
// + "a" yields "a" and returns false.
bool TDrive::KitPathOf(const std::string& DrivePath, std::string& Path) const {
  const std::string letter = DriveLetter();
  if (DrivePath.size() < letter.size() || !SameCloudName(std::string_view(DrivePath).substr(0, letter.size()), letter))
    return false;
  Path = DrivePath.substr(letter.size());
  if (Path.empty()) Path = "\\";
  return Path.front() == '\\';
}

void TDrive::PollFolderRefresh(const TCloudFilePtr& Folder, const std::string& Token) {
  // The first pause comes before anything is looked at, so a folder closed within the pause is
  // never refreshed.
  if (!FRefreshPolls->Pause(kFolderRefreshPollPause)) return;
  const std::string path = DrivePathOf(Folder);
  if (path.empty()) return;
  // Whether the folder is shown is checked once only; later rounds only check that the node is
  // still in the tree.
  if (!IsFolderOpenInExplorer(path) && !IsFolderOpenInDialog(path)) return;
  bool stillSyncing = false;
  // A failed refresh raises after its own notification and log line: the poll ends.
  while (RefreshFolder(Folder, true, stillSyncing, Token) && stillSyncing && !ProgramEnding()) {
    if (!FRefreshPolls->Pause(kFolderRefreshPollPause)) return;
    if (DrivePathOf(Folder).empty()) return;
  }
}

bool TDrive::IsFolderShown(const std::string& DrivePath) const {
  // The kit's own record first: the inotify watches are read from every process's files.
  return IsFolderOpenInDialog(DrivePath) || IsFolderOpenInExplorer(DrivePath);
}

bool TDrive::IsFolderOpenInExplorer(const std::string& FolderName) const {
  std::string path;
  // An empty watched set returns false without taking FTreeLock.
  if (!FFileSystem || !KitPathOf(FolderName, path)) return false;
  try {
    const auto watched = FFileSystem->watched_inodes();
    if (watched.empty()) return false;
    fskit::FileInfo info;
    {
      std::lock_guard lock(FTreeLock);
      TCloudFilePtr node;
      if (!FindCloudFile(path, node) || !node->IsFolder()) return false;
      info.file_index = FileIndexOf(node->Id());
      info.inode = FInodeNumbers.Of(*node);
      info.attributes = node->FileAttributes();
    }
    return fskit::FileSystem::is_watched(watched, path, info);
  } catch (...) {
    return false;
  }
}

bool TDrive::IsFolderOpenInDialog(const std::string& AFolder) const {
  std::string path;
  if (!FFileSystem || !KitPathOf(AFolder, path)) return false;
  try {
    // A listing through the mount within the last kListedFolderShownFor counts as shown.
    return FFileSystem->listed_within(path, kListedFolderShownFor);
  } catch (...) {
    return false;
  }
}

std::vector<TCloudFilePtr> TDrive::ShownFolders() const {
  std::vector<TCloudFilePtr> out;
  if (!FFileSystem) return out;
  std::vector<std::string> listed;
  std::unordered_set<std::uint64_t> watched;
  // Both kit queries run before FTreeLock is taken, so no kit call happens under the tree lock.
  try {
    listed = FFileSystem->listed_folders(kListedFolderShownFor);
    watched = FFileSystem->watched_inodes();
  } catch (...) {
    return out;
  }
  std::lock_guard lock(FTreeLock);
  if (!FRootFolder) return out;
  std::unordered_set<const TCloudFile*> taken;
  // The `taken` set keyed by node pointer keeps a folder that is both listed and watched from
  // appearing twice in `out`.
  auto take = [&](const TCloudFilePtr& node) {
    if (taken.insert(node.get()).second) out.push_back(node);
  };
  for (const auto& path : listed) {
    TCloudFilePtr node;
    if (FindCloudFile(path, node) && node->IsFolder()) take(node);
  }
  if (watched.empty()) return out;
  // Watched folders are known by their inode numbers: look at every folder of the tree.
  std::vector<TCloudFilePtr> folders{FRootFolder};
  while (!folders.empty()) {
    // Taking from the back makes the walk depth-first; its cost grows with the number of folders
    // in the tree.
    TCloudFilePtr folder = std::move(folders.back());
    folders.pop_back();
    fskit::FileInfo info;
    info.file_index = FileIndexOf(folder->Id());
    info.inode = FInodeNumbers.Of(*folder);
    info.attributes = folder->FileAttributes();
    if (fskit::FileSystem::is_watched(watched, folder->FullName(), info)) take(folder);
    for (const auto& child : folder->Children())
      if (child->IsFolder()) folders.push_back(child);
  }
  return out;
}

void TDrive::RefreshFolderView(const TCloudFilePtr& Folder) {
  std::string path;
  {
    // The path is read under the lock, and NotifyChange is called after the lock is released.
    std::lock_guard lock(FTreeLock);
    if (!Folder) return;
    path = Folder->FullName();
  }
  NotifyChange(path, fskit::ChangeAction::Modified);
}
