// The drive's local cache folder: where the cached copies of remote files live, how
// their paths are made, and how the folder is cleaned, cleared and removed.
//
// Layout: the cache root, then the drive's remote folder, then the drive path, so the
// cache mirrors the remote tree from the account's root and drives that show the same
// item share one copy. Every name on the way is checked (one component, not "." or "..",
// no "/", "\" or NUL) and every file is opened beneath the root (openat2 with
// RESOLVE_BENEATH and no symbolic links), so no name from the server or the settings
// reaches outside the cache.
//
// Copies that hold work not yet on the server (written on the drive and not uploaded,
// or made on the drive and never uploaded) carry the mark "user.velmo.changed" (kept in
// memory as well where the file system has no user attributes); copies open on a drive
// are registered while open. Clean-up, Clear and the removal at the end of a session
// leave both alone, and act only on a folder that holds the cache's marker file.
//
// A folder is the cache's only when it holds the marker, which is made only in a folder
// that is empty (or new): a folder with files of its own is never used for copies. Every
// TCacheFolder call that opens, makes, renames or removes something refuses (EPERM) in a
// folder without the marker, so no copy is ever written, renamed or deleted over a file of
// the user's there.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <vector>

class TDrive;

// $XDG_CACHE_HOME/Velmo.Drive.Cache (or ~/.cache/Velmo.Drive.Cache).
std::string DefaultCacheFolder();

inline constexpr const char* kCacheMarkerName = ".velmo-drive-cache";
inline constexpr const char* kChangedMark = "user.velmo.changed";
// The save the changed copy's content was handed over under (decimal); absent when a write
// came after the last hand-over, or none was made.
inline constexpr const char* kChangedSaveMark = "user.velmo.save";
// The prefix of a download's part file, which becomes the copy only when whole.
inline constexpr const char* kDownloadPartPrefix = ".~velmo-download-";

// The record of listed folders in the cache root (listed_folders.h), with its "-wal" and
// "-shm" files: no copy, and never deleted with the copies while the program writes it.
inline constexpr const char* kListedFoldersName = ".velmo-listed-folders";

// Whether a name in a cache folder may be a copy: not the marker, not a download's part,
// not the record of listed folders.
inline bool IsCopyName(const std::string& Name) {
  return Name != kCacheMarkerName && Name.rfind(kDownloadPartPrefix, 0) != 0 &&
         Name.rfind(kListedFoldersName, 0) != 0;
}

// The one rule for a cache folder: it may hold the cache when it does not exist yet, is
// empty, or holds the cache's marker. The settings window refuses any other folder, the
// settings read at start fall back to the default for it, and Prepare never marks it.
bool CanHoldCache(const std::string& Folder);
// Why a download or a write found no cache to keep its copy in (log and status text).
std::string NotTheCacheText(const std::string& Folder);

// The cached copy of DrivePath ("\" separators) relative to the cache root: CloudFolder's
// names, then DrivePath's. False when a name is not acceptable or nothing names a file.
bool CacheRelativeName(const std::string& CloudFolder, const std::string& DrivePath, std::string& Relative);

// The folder part of a cache-relative path ("" for a name in the root), and its last name.
std::string FolderPartOf(const std::string& Relative);
std::string LeafOf(const std::string& Relative);

class TCacheFolder {
 public:
  // An empty root is the default folder.
  explicit TCacheFolder(std::string Root);

  const std::string& Root() const { return FRoot; }
  std::string FullPath(const std::string& Relative) const;

  // Creates the root (mode 0700) and its marker file when missing. A folder that exists
  // with other content and no marker gets none (false): it is not the cache's.
  bool Prepare() const;
  bool HasMarker() const;

  // The calls below but Stat and Exists fail with EPERM when the root has no marker.
  // Opens Relative beneath the root (flags as open(2)); -1 with errno set. An open that
  // makes or cuts a file looks for the marker first; one of an existing file looks after
  // it opened (a copy that is not there costs no look).
  int Open(const std::string& Relative, int Flags, mode_t Mode = 0600) const;
  // Creates the folders of Relative's folder part beneath the root (and the root with its
  // marker when the root is missing or empty).
  bool MakeParentFolders(const std::string& Relative) const;
  // The same, and that folder opened (O_PATH; the caller closes it), Leaf Relative's last
  // name: a caller that works on files of one folder finds and checks it once.
  int OpenFolderOf(const std::string& Relative, std::string& Leaf) const;
  // lstat beneath the root.
  bool Stat(const std::string& Relative, struct stat& St) const;
  bool Exists(const std::string& Relative) const {
    struct stat st {};
    return Stat(Relative, st);
  }
  // Removes a file; a folder with everything below it.
  bool Remove(const std::string& Relative) const;
  bool RemoveTree(const std::string& Relative) const;
  // Renames From to To (replacing a file there), making To's folders first.
  bool Move(const std::string& From, const std::string& To) const;

 private:
  // False with errno EPERM when the root is not the cache's.
  bool Owned() const;
  // The root, opened once for the program (O_PATH; never closed by the caller).
  int RootHandle() const;
  // The folder part of Relative opened beneath the root (O_PATH); Leaf its last name.
  int OpenParent(const std::string& Relative, std::string& Leaf, bool Create) const;

  std::string FRoot;
};

// ---- copies that must stay -------------------------------------------------------------

// Marks the copy open in Fd (at FullPath) as holding work that is not on the server. With
// Save 0 (a write) the copy holds content no hand-over has named yet; a hand-over names
// its save, which then stands for the copy's content until the next write.
void MarkCacheFileChanged(int Fd, const std::string& FullPath, std::uint64_t Save = 0);
// The save the changed copy's content was handed over under; 0 when none is known.
std::uint64_t ChangedCopySave(const std::string& FullPath);
// The work reached the server (the upload report): the copy may go again.
void ClearCacheFileChanged(const std::string& FullPath);
bool IsCacheFileChanged(const std::string& FullPath);
// Whether this program marked the copy: its hand-off is then the one its close made (queued
// until taken), never that of a start-up scan for copies left by an earlier run, which would
// hand it over a second time.
bool CacheFileMarkedByThisProgram(const std::string& FullPath);
// The server item a copy or a cache folder stands for (attribute "user.velmo.item"):
// read back when the drive serves a folder's copies while the server is silent and the
// folder has not been listed since the program started. Best effort: a file system without
// user attributes keeps none, and such a copy is then not served without the server.
inline constexpr const char* kItemMark = "user.velmo.item";
void MarkCopyItem(int Fd, const std::string& Id);
// By path: a cache folder or a copy.
void MarkItemAt(const std::string& FullPath, const std::string& Id);
std::string ItemMarkOf(const std::string& FullPath);  // "" when none
// Copies open on a drive, by device and inode (counted).
void RegisterOpenCacheFile(dev_t Device, ino_t Inode);
void UnregisterOpenCacheFile(dev_t Device, ino_t Inode);
bool IsCacheFileOpen(const std::string& FullPath);
// Open or changed.
bool IsCacheFileProtected(const std::string& FullPath);

// ---- the place of a copy -----------------------------------------------------------------

// One lock for every copy of every drive: a writer opens and marks a copy under it, a
// finishing download checks the copy and renames its part file over it under it, and
// Clear, the clean-up and the session-end removal check each file and delete it under it,
// so a copy a writer holds is never replaced or deleted. Taken before any other lock of
// the drive; held only for a few file-system calls.
class TCachePlaceLock {
 public:
  void lock();
  void unlock() { FMutex.unlock(); }
  bool try_lock() { return FMutex.try_lock(); }

 private:
  std::mutex FMutex;
};
TCachePlaceLock& CachePlaceLock();

// Tests: Wait runs when a thread finds the place lock taken and is about to wait for it;
// Deleting runs with the place lock held, between a file's check and its deletion (Clear,
// clean-up, session end). Empty functions remove them.
void SetCachePlaceLockWaitHook(std::function<void()> Wait);
void SetCacheDeletingHook(std::function<void(const std::string& Path)> Deleting);

// ---- clean-up, clear, removal ----------------------------------------------------------

// Deletes every file below Root whose creation and last-write times are both more than
// TimeoutHours old at Now, except the marker and protected copies, removing folders
// that become empty; stops between files when Stop says so. The deleted files' paths.
std::vector<std::string> CleanCacheFolder(const std::string& Root, int TimeoutHours, std::time_t Now,
                                          bool Logging, const std::function<bool()>& Stop = {});

// The clean-up on a thread of its own, which its owner (the settings window, whose
// 30-minute timer starts it while a drive is mounted and "Cache.Delete" is on) stops and
// joins before it ends: the thread never outlives the program's objects.
class TCacheCleanup {
 public:
  TCacheCleanup() = default;
  ~TCacheCleanup();  // Stop
  TCacheCleanup(const TCacheCleanup&) = delete;
  TCacheCleanup& operator=(const TCacheCleanup&) = delete;

  // Starts CleanCacheFolder with ages taken at Now; it also ends between two files when
  // Stop says so. False when Root does not exist or the previous clean-up still runs.
  bool Start(const std::string& Root, int TimeoutHours, std::time_t Now, bool Logging,
             std::function<bool()> Stop = {});
  bool Running() const { return FRunning.load(); }
  // Asks a running clean-up to end after the file it is at and waits for its thread.
  void Stop();

 private:
  std::mutex FLock;  // guards FThread; taken alone
  std::thread FThread;
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FStopping{false};
};
// Whether any clean-up thread runs (tests wait for it).
bool CacheCleanupRunning();

inline constexpr const char* kClearingCacheTitle = "Clearing drive cache...";

// The "Clear" button: every drive's kit lets go of unused files, then, after the user
// confirms when Confirm, the cache's files go one by one (each to the desktop's trash
// unless DeletePermanently; one the trash cannot take stays), and the root is made again.
// Protected copies stay. A folder without the cache's marker is left alone. True.
bool CacheClear(const std::vector<TDrive*>& Drives, const std::string& Root, bool Confirm, bool DeletePermanently,
                bool Logging);

// "Delete cached files when the session ends": the cache's content without the
// protected copies, for good. False when the folder is not the cache's.
bool DeleteCacheFolder(const std::string& Root, bool Logging);

// The cache folder changes: each changed copy below OldRoot that is not open and that
// Stays does not keep moves to its place below NewRoot with its mark (renamed, or copied
// and flushed before the old one goes). A copy whose new place holds a changed copy of
// its own stays. Nothing moves into a NewRoot that cannot hold the cache (CanHoldCache);
// an empty one gets the marker. The old paths of the moved copies.
std::vector<std::string> MoveChangedCopies(const std::string& OldRoot, const std::string& NewRoot,
                                           const std::function<bool(const std::string&)>& Stays, bool Logging);
