// Drive objects: TLiteDrive (one configured drive: letter, label, remote folder) and
// TDrive (a drive that mounts: one file-system kit instance serving the drive's node
// tree from the service).
//
// A drive letter "S:" mounts at the folder "S" under the mount root; the kit's fs_name
// is the mounting-point text ("S:;Velmo;anna-S"), its subtype "VelmoFS".
//
//   auto options = std::make_shared<TDriveOptions>();
//   options->MountRoot = "/home/anna/Velmo Drives";
//   options->CacheFolder = ...;
//   TDrive drive("S:", "Velmo Drive", "Projects", options);
//   drive.Mount();               // signed in first (MountAll), on the main thread
//   ... ls "/home/anna/Velmo Drives/S" ...
//   drive.Unmount();
//
// Threads: Mount and Unmount run on the main thread. Once mounted, the kit calls the
// Provider methods on up to 24 threads at once; each takes FTreeLock around every
// look-up-and-update step and never holds it while the server is asked.
#pragma once

#include "client/drive_messages.h"  // TNotifyType, shared with the upload program
#include "drive/cloud_file.h"
#include "drive/inode_numbers.h"
#include "drive/stray_item_deletes.h"
#include "drive/unsettled_changes.h"
#include "platform/atoms.h"
#include "platform/fskit.h"

#include "client/tarvik_api.h"
#include "client/tarvik_api_records.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class TTarvik;
class TCacheFolder;
class TOpenInfo;
struct TDownload;
struct TFileContentState;
class TFolderRefreshPolls;
class TServerLockQueue;
struct TDocumentRechecks;
struct TListingsUnderway;
class TListedFolders;

// One server item of a fetched listing as the merge reads it: the id and name, and the
// times and size already converted, as AssignItemInfo converts them (the texts of the
// server's record are not read after the merge). A big folder's listing is held whole
// until its merge; this form takes about a third of the memory of TItemInfo.
struct TListedItem {
  std::string Id;
  std::string Name;
  TDateTime CreationTime = 0;
  TDateTime LastAccessTime = 0;
  TDateTime LastWriteTime = 0;
  std::int64_t Size = 0;
  TCloudItemType Kind = fkFolder;
  bool IsEncrypted = false;
  bool IsLocked = false;
  bool IsReadOnly = false;

  static TListedItem From(const TItemInfo& Item);
  static TListedItem From(TItemInfo&& Item);
};
// A deque: records keep their place while pages are added (the duplicate check points
// at their ids) and growing it never copies the listing.
using TListedItems = std::deque<TListedItem>;

// What a drive takes from the program's settings and window. Set before Mount; the
// drives of a program share one. The functions may be called from any thread.
struct TDriveOptions {
  std::string MountRoot;            // holds one mount folder per drive letter
  std::string CacheFolder;          // root of the local cache copies
  int FolderRefreshTimeout = 180;   // seconds a listing is served from memory
  bool LoggingEnabled = true;
  bool ShowOverlayIcons = false;
  // Let the kernel keep names and attributes for 1 s (the listings are fresher than
  // any refresh period allows, so this stays within the drive's freshness rules). Not
  // longer: a merged listing tells the kernel its changes only for folders on screen,
  // so a longer time would show other changes late.
  bool KernelMetadataCache = true;
  // Tray balloon (text, kind).
  std::function<void(const std::string& Text, TNotifyType Kind)> ShowNotification;
  // Message box with an error icon; after it, when EndProgram is set, the program ends.
  std::function<void(const std::string& Text)> ShowErrorMessage;
  std::function<void()> EndProgram;
  // True while the program is ending: long listings stop between pages.
  std::function<bool()> Terminating;
  // Let the kernel keep file pages across opens: the drive invalidates them whenever a
  // copy changes (a download, a change learned from the server).
  bool KernelFileCache = true;
  // "Cache.Delete" and "Cache.DeleteTimeout" (hours): the clean-up of old cached copies.
  bool CacheDelete = true;
  int CacheDeleteTimeout = 8;
  // The user's upload exclusion: whether a file name matches a pattern of the list while
  // the exclusion is on. Unset: nothing is excluded by the user.
  std::function<bool(const std::string& Name)> ExcludedByUser;
};

class TLiteDrive {
 public:
  TLiteDrive() = default;
  TLiteDrive(const std::string& ADriveLetter, const std::string& ADriveLabel, const std::string& ADriveFolder);
  virtual ~TLiteDrive() = default;

  // Copies: the drive editor may change them on the main thread while a mounted drive's
  // file-system threads read them.
  std::string DriveLetter() const;
  std::string DriveLabel() const;
  std::string DriveFolder() const;
  // "S:\" gives "S:".
  void SetDriveLetter(const std::string& Value);
  // Empty gives "Velmo Drive".
  void SetDriveLabel(const std::string& Value);
  // Blanks trimmed, "/" as "\", no leading or trailing "\": "/Projects/A/" gives
  // "Projects\A". May hold "%CloudUserName%", replaced (in a copy) at each mount.
  void SetDriveFolder(const std::string& Value);

 protected:
  mutable std::mutex FNamesLock;  // guards the three below; a leaf
  std::string FDriveLetter;
  std::string FDriveLabel;
  std::string FDriveFolder;
};

// The enumeration context of one directory listing.
struct TEnumInfo {
  TCloudFilePtr CloudFolder;
  bool ExactMatch = false;
  // The folder's children as they were after the merge: walking a copy keeps an
  // enumeration safe from changes of the folder by other threads.
  std::vector<TCloudFilePtr> Children;
  std::size_t Position = 0;
  bool HasEnumerator = false;
};

class TDrive : public TLiteDrive, public platform::fskit::Provider {
 public:
  static constexpr std::uint32_t kVolumeSerialNumber = 0x19760406;
  static constexpr const char* kFileSystemName = "VelmoFS";

  TDrive(const std::string& ADriveLetter, const std::string& ADriveLabel, const std::string& ADriveFolder,
         std::shared_ptr<const TDriveOptions> Options = nullptr);
  ~TDrive() override;

  // Mounts (nothing when mounted): a failure leaves the drive unmounted, after a
  // notification or a message box, and is logged.
  void Mount();
  // Ends the mount, drops the drive atom and frees the tree. Nothing when unmounted.
  void Unmount();

  platform::fskit::FileSystem* FileSystem() const { return FFileSystem.get(); }
  // Until the server locks asked for so far are taken (or refused); false after Timeout.
  bool WaitForServerLocks(std::chrono::milliseconds Timeout);
  bool IsMounted() const { return FIsMounted; }
  std::shared_ptr<const TDriveOptions> Options() const;
  void SetOptions(std::shared_ptr<const TDriveOptions> Value);

  // The remote folder of this mount: DriveFolder with "%CloudUserName%" replaced by the
  // signed-in user's login name (any case), as of the last Mount.
  std::string CloudFolder() const;
  // Names the system sees: the share name, the mounting point, the mount folder, the
  // atom's name and the volume values.
  std::string ShareName() const;
  std::string MountingPoint() const;
  std::string MountFolder() const;
  std::string AtomName() const { return DriveLetter() + "=VelmoDrive"; }
  platform::atoms::Atom DriveAtom() const { return FDriveAtom.load(); }
  std::string VolumeLabel() const { return DriveLabel(); }
  std::uint32_t VolumeSerial() const { return kVolumeSerialNumber; }

  // The root node (null while unmounted).
  TCloudFilePtr RootFolder() const;

  // Path look-ups of the tree. Callers hold FTreeLock.
  bool FindCloudFile(const std::string& Path, TCloudFilePtr& Node) const;
  bool FindParentFolder(const std::string& Path, TCloudFilePtr& Node) const;
  bool FindFolderOrParent(const std::string& Path, TCloudFilePtr& Node) const;
  // A kit path in the tree's own spelling (SpellLikeTree): the kernel passes the names
  // as the caller typed them, and one node must have one cached copy. Takes FTreeLock.
  std::string TreeSpelling(const std::string& Path, bool KeepLastName = false) const;

  // The cached copy of a drive path: cache root, the remote folder, then the path.
  std::string GetCacheFileName(const std::string& FileName) const;

  // Takes the listing of Folder from the server and merges it with change notifications
  // where Folder is shown: true when its first page came. Without Force a folder listed
  // within the refresh period is left alone. A failed first page, or a remote folder of
  // the drive that cannot be made, raises fskit::Error 21 after its notification.
  bool RefreshFolder(const TCloudFilePtr& Folder, bool Force, bool& StillSyncing, const std::string& Token);

  // Server items into the tree; the caller holds FTreeLock.
  void AssignItemInfo(TCloudFile& Node, const TItemInfo& Item) const;
  void AssignItemInfo(TCloudFile& Node, const TListedItem& Item) const;
  // Whether the file Node (in the tree; under FTreeLock) has a cached copy with the
  // "changed" mark: then its size and time are the copy's until the upload is reported.
  bool HoldsUnsentChanges(const TCloudFile& Node) const;
  void UpdateOverlayState(TCloudFile& Node) const;
  void MergeFolderListing(const TCloudFilePtr& Folder, const std::vector<TItemInfo>& Items, bool Notify);
  // The same for a fetched listing, whose records are released one by one as they are
  // merged (the whole listing is needed only for the removal pass, which comes first).
  // ListedSince: TCloudFile::TreeStamp() when the listing was asked for. A child placed
  // after it (come, renamed, or given its id since) is left as the tree has it: the
  // listing may be older than the change. Whole: the listing is known to hold every item
  // of the server's folder; one that is not (its pages did not join) only adds and
  // updates, and takes no child out, not even to give its name to another item.
  void MergeFolderListing(const TCloudFilePtr& Folder, TListedItems&& Items, bool Notify,
                          std::uint64_t ListedSince = UINT64_MAX, bool Whole = true);
  // Gives the root its remote id from the drive's configured folder (made when missing).
  // Called without FTreeLock. False when the folder could not be made (after the
  // notification); the caller then fails with error 21.
  bool ResolveDriveRoot(TTarvik& Client);

  // ---- Provider (file-system kit events) ----
  void mounted() override;
  void unmounted() override;
  platform::fskit::VolumeSize volume_size() override;
  std::optional<platform::fskit::FileInfo> get_file_info(const std::string& path) override;
  // The kernel's look-up of one name: a document listed at least 10 seconds ago is asked
  // for again first (RecheckDocument), then answered as get_file_info.
  std::optional<platform::fskit::FileInfo> look_up(const std::string& path) override;
  std::optional<platform::fskit::DirEntry> enumerate_directory(const std::string& directory,
                                                               platform::fskit::Context& enumeration,
                                                               const std::string& mask, bool restart) override;
  // Entries of an enumeration in one go: the first as enumerate_directory gives it (the
  // folder fetched, restarted or matched as there), the rest of an enumeration of every
  // child straight from its copy of the children.
  std::size_t enumerate_directory_batch(const std::string& directory, platform::fskit::Context& enumeration,
                                        const std::string& mask, bool restart,
                                        std::vector<platform::fskit::DirEntry>& out, std::size_t max) override;
  void close_enumeration(const std::string& directory, platform::fskit::Context& enumeration) override;
  // File content through the local cache (drive_file_content.cpp): a file's context is
  // a TOpenInfo (drive_file_content.h).
  void open_file(const std::string& path, std::uint32_t desired_access, platform::fskit::Context& file) override;
  void close_file(const std::string& path, platform::fskit::Context& file) override;
  bool file_detached(const std::string& path, platform::fskit::Context& file) override;
  std::size_t read_file(const std::string& path, const platform::fskit::Context& file, std::int64_t position,
                        std::span<char> buffer) override;
  std::optional<platform::fskit::FdRange> read_file_fd(const std::string& path, const platform::fskit::Context& file,
                                                       std::int64_t position, std::size_t size) override;
  std::size_t write_file(const std::string& path, const platform::fskit::Context& file, std::int64_t position,
                         std::span<const char> data) override;
  void set_end_of_file(const std::string& path, const platform::fskit::Context& file, std::int64_t size) override;
  void set_allocation_size(const std::string& path, const platform::fskit::Context& file, std::int64_t size) override;
  // Namespace changes and server locks (drive_namespace_changes.cpp, drive_server_locks.cpp).
  void create_file(const std::string& path, std::uint32_t desired_access, std::uint32_t attributes,
                   platform::fskit::Context& file) override;
  void delete_file(const std::string& path) override;
  bool is_directory_empty(const std::string& path) override;
  void rename_or_move_file(const std::string& path, const std::string& new_path) override;
  // Before the kit locks the item: the hold of its uploads, whose wait for an upload that
  // sent its completion must not keep a close of the same file waiting.
  void change_begins(const std::string& path, const std::string& new_path) override;
  void change_ends() override;
  // Whether renaming Node from Path to NewPath is a step of a program's safe-save, which
  // keeps the document's name on the server and holds no uploads. Under FTreeLock.
  bool IsSafeSaveStep(const TCloudFile& Node, const std::string& Path, const std::string& NewPath,
                      const std::string& Process) const;
  // Names compare without regard to case: "\Dir1" and "\dir1" are one node.
  bool same_item(const std::string& path, const std::string& other) override;
  void set_file_attributes(const std::string& path, const platform::fskit::Context& file,
                           const platform::fskit::AttributeChange& change) override;

  // The cache folder of this drive's settings, and the cached copy of a drive path
  // relative to it (false when a name on the way is not acceptable).
  TCacheFolder Cache() const;
  bool GetCacheRelativeName(const std::string& FileName, std::string& Relative) const;
  // Starts the download of Node's content into its cached copy (Node's Downloading set).
  void StartDownloadThread(const TCloudFilePtr& Node);
  // OnStatus of the clients that create, rename and move: a failure becomes a notification.
  void ClientStatus(TTarvik* Sender, const std::string& Status, TResultType ResultType) const;
  // The lower-case executable name of the process behind the running kit request.
  std::string GetOriginatorProcess() const;

  // ---- upload hand-off (drive_upload_handoff.cpp) ----
  // An upload report: the uploaded item (FullName drive-relative) updates its node, which
  // may then be locked on the server. Main thread.
  void UpdateFileAttributes(const TItemInfo& Item);
  // The server lock for Node when an editor's lock file beside it asks for one (after an
  // upload report; through RunServerCall).
  void LockIfPairedWithLockFile(const TCloudFilePtr& Node);
  // An upload report names Node (under CachePlaceLock() and FTreeLock) Name: Node takes it, with
  // its copy, unless Name is not acceptable, is that of a dated copy of Node, or another
  // child's.
  void TakeReportedName(const TCloudFilePtr& Node, const std::string& Name);
  // Whether Node's copy may lose its "changed" mark: no open context of Node wrote to it.
  bool CopyQuiet(const TCloudFilePtr& Node);
  // The remote id of the item at DrivePath ("" when it has none or is not there).
  std::string ItemIdAt(const std::string& DrivePath) const;
  // Queues the file at DrivePath from its cached copy when Unsent or the copy is marked
  // changed, unless the exclusion keeps it local or an open file hands it over at its
  // close. Without FTreeLock.
  void QueueUploadAt(const std::string& DrivePath, bool Unsent);
  // The changed copies in the cache folder of the drive folder FullName (made on the
  // drive and not uploaded yet, or kept local by the exclusion). Without FTreeLock.
  struct TLocalCopy {
    std::string Name;
    std::int64_t Size = 0;
    std::int64_t Written = 0, Accessed = 0;  // Unix seconds
    std::string Id;         // the server item, when the copy stands for one
    bool IsFolder = false;  // a cache folder
  };
  std::vector<TLocalCopy> LocalOnlyCopies(const std::string& FullName) const;
  // Under FTreeLock, after a listing's merge: those of them Folder lacks are shown as new
  // files, as before the drive ended, so that a save is never out of sight.
  void AdoptLocalCopies(const TCloudFilePtr& Folder, const std::vector<TLocalCopy>& Copies);
  // Notes on the cache folder of Node's copy (at Relative) which server folder it is.
  void MarkCachedFolder(const TCloudFile& Node, const std::string& Relative);
  // While the server is silent: Folder, never listed in this run, gets nodes for the
  // copies and folders its cache folder keeps for server items (and for new files of the
  // user's). True when the folder may be served as it now is. Without FTreeLock.
  bool ServeCachedCopies(const TCloudFilePtr& Folder);
  // The record of the folders the drive has listed (listed_folders.h), in this drive's
  // cache folder; nullptr when there is none.
  std::shared_ptr<TListedFolders> ListedFolders() const;
  // Under FTreeLock: Folder's children that the server has go to that record as the
  // folder's listing, when Folder has been listed (in this run, or shown from the record).
  void KeepListing(const TCloudFile& Folder) const;
  // Without FTreeLock: the same for the folders of the drive paths Paths (after a change
  // of the namespace or an upload report).
  void KeepListingsAt(std::initializer_list<std::string> Paths) const;
  // Whose items the record holds: the server and the signed-in user.
  static std::string AccountKey();
  // An upload stored the item Id after the drive deleted its file: it goes too.
  void DeleteUploadedAfterDelete(const std::string& DrivePath, const std::string& Id);
  // Runs a server call that an upload report asks for; a drive that hands over runs it on
  // a worker of its own, so that the report's intake never waits for the server.
  virtual void RunServerCall(std::function<void()> Call) { Call(); }
  // One copy that holds work the server has not got, as a request to hand over.
  struct TChangedCopy {
    TCloudFilePtr Node;
    std::string CopyPath;   // the cached copy
    std::string FileId, ParentId, DrivePath, Password;
  };
  // The changed copies below this drive's folder in the cache that no open file holds and
  // the upload exclusion lets through (a former run ended before handing them over).
  // Lists the folders on the way; a file the server does not know gets a node again.
  // Skips the copies in Claimed and adds those it returns. Without FTreeLock.
  std::vector<TChangedCopy> ChangedCopies(std::set<std::string>& Claimed);
  // One of them: the copy Full at the drive path of Names.
  std::optional<TChangedCopy> ChangedCopyOf(const std::string& Full, const std::vector<std::string>& Names);

  // ---- folders on screen and their background refresh (drive_folder_refresh.cpp) ----
  // Whether a drive folder ("S:\Docs", "S:\" for the root) is shown: watched by a file
  // window (inotify) of this user, or listed through the mount in the last few seconds
  // (a file dialog). Any thread; never under FTreeLock.
  bool IsFolderOpenInExplorer(const std::string& FolderName) const;
  bool IsFolderOpenInDialog(const std::string& AFolder) const;
  // The folder nodes of this drive that are shown now (either way).
  std::vector<TCloudFilePtr> ShownFolders() const;
  // Makes the kernel drop what it keeps of a folder's listing and attributes, so that
  // the next look at it asks the drive (a window's refresh).
  void RefreshFolderView(const TCloudFilePtr& Folder);
  // Background refreshes running now (tests).
  std::size_t RunningFolderRefreshPolls() const;

  // Guards the node tree (FRootFolder and everything below it). Taken alone: never while
  // asking the server, waiting for a download or for the user.
  mutable std::mutex FTreeLock;

 protected:
  // Whether a folder (its drive path) is on screen, for change notifications: open in a
  // file window or listed lately (drive_folder_refresh.cpp).
  virtual bool IsFolderShown(const std::string& DrivePath) const;
  // A listing answered with a refresh token: PollFolderRefresh starts on a thread of its
  // own (drive_folder_refresh.cpp).
  virtual void StartFolderRefreshPoll(const TCloudFilePtr& Folder, const std::string& Token);
  // The hand-off of a closed, changed file (or of a safe-save's result) to the upload
  // program: LocalName is its cached copy, ParentId the folder's remote id, ProcessName
  // the program that closed it. Nothing is queued yet: the copy keeps its "changed" mark
  // (drive_cache.h) until an upload clears it.
  virtual void QueueUpload(const std::string& /*LocalName*/, const TCloudFilePtr& /*Node*/,
                           const std::string& /*ParentId*/, const std::string& /*ProcessName*/) {}
  // A finished download found its copy unchanged and is about to rename its part file
  // over it (under CachePlaceLock()): tests pause it here.
  virtual void DownloadPlacing(const std::string& /*FullName*/) {}

 public:
  // The uploads of an item held back while it is renamed, moved or deleted. Moved tells
  // that the item now lies at NewPath (its unsent saves go again from there), Deleted
  // that it is gone; a hold dropped without either puts the requests back as they were.
  class TUploadsHold {
   public:
    virtual ~TUploadsHold() = default;
    virtual void Moved(const std::string& NewPath) = 0;
    // DeletedId: the item the delete took from the server ("" none).
    virtual void Deleted(const std::string& DeletedId) = 0;
  };
  // Holds the uploads of the item at DrivePath (a folder: of every file below it).
  // Without FTreeLock. Null where nothing is handed over.
  virtual std::unique_ptr<TUploadsHold> HoldUploads(const std::string& /*DrivePath*/, bool /*Folder*/) {
    return nullptr;
  }

 private:
  // The hold change_begins took on this thread for the item at TreePath, if any.
  std::unique_ptr<TUploadsHold> TakePreparedHold(const std::string& TreePath);

 protected:
  void LogLine(const std::string& Text, const std::string& Tag, bool IsError = false) const;

 private:
  struct TListing;
  // Fetches every page of Folder's listing (Refresh = true on the first page). Without
  // the tree lock. Throws nothing; the outcome is in the result.
  TListing FetchListing(TTarvik& Client, const TCloudFilePtr& Folder, const std::string& Token,
                        const TEnumInfo* Context);
  void Notify(const std::string& Text, TNotifyType Kind) const;
  void NotifyChange(const std::string& Path, platform::fskit::ChangeAction Action) const;
  // The content of the file at Path is being replaced (a download starts): the kernel's
  // pages of it go, when it may have any (by any spelling).
  void NotifyContentReplaced(const std::string& Path) const;
  bool ProgramEnding() const;
  platform::fskit::FileInfo ReportedInfo(const TCloudFile& Node, bool ForFileInfo) const;
  // The numbers the nodes show as their inodes, one per node for its life.
  mutable TInodeNumbers FInodeNumbers;
  // Reports one child of an enumeration (under FTreeLock).
  // With Options (listings that carry attributes), also what get_file_info says of it.
  platform::fskit::DirEntry ReportedEntry(const TCloudFile& Node, const TDriveOptions* Current = nullptr) const;
  // The document at Path (a file of the 19 document extensions, with a remote id, whose
  // server data is at least 10 seconds old) takes the server's information again, so that
  // a change made elsewhere is not opened stale: its folder's listing is taken once for
  // every document of the folder waiting at that time (one file's information in a folder
  // too big to list for it). The question waits for the server the short stall limit at
  // most, and none is asked while the server is silent: then, and on any failure, the
  // document is served as the drive has it.
  void RecheckDocument(const std::string& Path);
  void RecheckDocument(const TCloudFilePtr& Node);
  void RecheckByListing(const TCloudFilePtr& Folder);
  void RecheckFileInfo(const TCloudFilePtr& Node, const std::string& Id);
  // Waits while a listing of Path's folder runs (its first page marks the folder fresh
  // before the merge brings its items). True when one ran.
  bool AwaitListingOf(const std::string& Path);
  // The server stopped answering (Silent) or answers again: logged, and the silence shown.
  void ServerSilenceChanged(bool Silent);
  void DoEnumerate(const std::string& Directory, platform::fskit::Context& Enumeration, const std::string& Mask,
                   bool Restart, std::optional<platform::fskit::DirEntry>& Entry);

  // ---- file content (drive_file_content.cpp) ----
  std::shared_ptr<TOpenInfo> OpenInfoOf(const platform::fskit::Context& File) const;
  // The descriptor of the copy that serves Info for the bytes [Position, Position + Size):
  // a current copy, a download's bytes as they arrive, or (Whole) the complete copy,
  // downloaded first when needed. Create makes a missing copy; Create without Whole takes
  // the copy as it is, without a download (the caller cuts it to nothing).
  int CopyHandle(const std::string& Path, TOpenInfo& Info, std::int64_t Position, std::size_t Size, bool Whole,
                 bool Create);
  // The running download of Node, or a new one; with JoinOnly nullptr when none runs.
  std::shared_ptr<TDownload> StartOrJoinDownload(const TCloudFilePtr& Node, const std::string& Relative,
                                                 bool JoinOnly = false);
  // Finishing is called just before the readers hear the outcome (the pool's next job
  // then waits for this thread).
  void RunDownload(std::shared_ptr<TDownload> Download, TTarvik& Client, const std::function<void()>& Finishing);
  // Runs Work on a download thread with the client that thread keeps, and waits for it:
  // a short server call (a new folder) reuses that client's connection and settings
  // instead of making a client and a thread of its own. Work's exceptions come back here.
  void RunWithKeptClient(const std::function<void(TTarvik& Client)>& Work);
  // Cancels running downloads and waits for their threads (Unmount); ResumeDownloads
  // lets new ones start again (Mount).
  void StopDownloads();
  void ResumeDownloads();
  // Open contexts of Node that have no descriptor yet open their copy, so that they keep
  // reaching it when the name goes to another item or the copy is deleted. With Detach
  // they serve that copy alone from now on (Node leaves the tree).
  void PinOpenCopies(const TCloudFilePtr& Node, const std::string& Relative, bool Detach = false);
  bool HasModifiedContext(const TCloudFile* Node) const;
  // Whether Node (under FTreeLock) is still reached from the root: a node that a delete, a
  // listing or a safe-save took out (or whose folder went) is not.
  bool InTree(const TCloudFile& Node) const;
  // The cached copy of an open file, relative to the cache root: where its node is now
  // (a rename through another name or an upload report may have moved it on from the
  // kit's Path), or Path's own when the node left the tree. Without FTreeLock.
  bool OpenCopyRelative(const std::string& Path, const TOpenInfo& Info, std::string& Relative) const;
  // The last close of a file that a listing took out of the tree while it held changes
  // the server has not got: they go up now from its copy, as a start would send them.
  void HandOverRemovedCopy(const std::string& RemovedPath, TOpenInfo& Info, const std::string& Process);
  // Node (under FTreeLock) leaves the tree on a listing's word (ByListing) or a safe-save's
  // while files of it may be open: the kit detaches them as after a delete, so that the
  // name reaches a new item. A listing's leave their unsent changes to their last close.
  void DetachRemovedNode(const TCloudFile& Node, bool ByListing = true);
  void ForgetOpenInfo(const TOpenInfo& Info);
  // ---- namespace changes (drive_namespace_changes.cpp, drive_server_locks.cpp) ----
  void CreateFolderItem(const std::string& Path, const TCloudFilePtr& Parent, const std::string& Name);
  // Times set on the folder at Path: kept on its node (the service takes none).
  void SetFolderTimes(const std::string& Path, const std::optional<TDateTime>& Access,
                      const std::optional<TDateTime>& Write);
  void LockDocumentOf(const TCloudFilePtr& Parent, const std::string& LockName);
  void UnlockDocumentOf(const TCloudFilePtr& Parent, const std::string& LockName);
  // One request of the lock queue: locks or unlocks Document on the server. False when
  // the server gave no answer (the queue asks again once it answers).
  bool TakeServerLock(const TCloudFilePtr& Document, bool Lock);
  std::shared_ptr<TServerLockQueue> FServerLocks;
  bool IsUploadExcluded(const TCloudFile& Node, const std::string& Relative) const;
  // A rename, move or delete goes to the server only while it answers: one sent into a
  // silence could be done there and still be reported failed here. Throws (nothing sent).
  static void RequireAnsweringServer();
  // A program's new file (Node, its copy at OldRelative) renamed over Document, a file
  // with a remote id, in NewParent: the document's new content (drive_rename_over.cpp).
  // Node takes Document's place and id and is queued; an item of Node's own on the server
  // is deleted, and Hold (Node's uploads) ends as for a delete; a Node with such an item is
  // refused while the server is silent, before anything changes. Without FTreeLock.
  void SaveOverDocument(const TCloudFilePtr& Node, const TCloudFilePtr& Document, const TCloudFilePtr& NewParent,
                        const std::string& OldRelative, const std::string& NewRelative,
                        std::unique_ptr<TUploadsHold> Hold);
  // The copy of an item replaced by a rename goes when the moved item brings none.
  void DropReplacedCopy(const std::string& OldRelative, const std::string& NewRelative);

  // ---- changes whose answer was lost (drive_lost_answers.cpp) ----
  // What the server's items of one folder, keyed by id, tell of a change: whether it is done.
  using TDoneTest = std::function<bool(const TItemInfoMap& Items)>;
  // After a rename, move, delete or new folder whose call failed with Status: when its
  // answer may have been lost on the way, the folder FolderId is read back from the server
  // (within the short stall limit) and Done decides. NotDone for a refusal of the server's
  // own; Unknown when the read-back got no answer either.
  static TChangeOutcome OutcomeOfFailedChange(const std::string& Status, const std::string& FolderId,
                                              const TDoneTest& Done);
  static TChangeOutcome ReadBackChange(const std::string& FolderId, const TDoneTest& Done);
  // A change whose outcome is Unknown: read back again until the server tells; then
  // Settle(Done) makes the tree follow. Label names it in the log.
  void KeepUnsettled(std::string Label, std::string FolderId, TDoneTest Done, std::function<void(bool Done)> Settle);
  // The unsettled forms of the four changes. Once the server tells that it did the change,
  // the tree follows: Node goes into Folder as Name (a rename or move; an item of that
  // name there was replaced, and TargetHold ends as for its delete); Node goes (a delete);
  // the folder Found is shown in Parent as Name. A change not done leaves the tree, and
  // its holds end as after a failed change. Without FTreeLock.
  void KeepUnsettledMove(const std::string& Path, const TCloudFilePtr& Node, const TCloudFilePtr& Folder,
                         const std::string& Name, const std::string& FolderId, const std::string& Id,
                         std::unique_ptr<TUploadsHold> Hold, const std::string& TargetId = {},
                         std::unique_ptr<TUploadsHold> TargetHold = nullptr);
  void KeepUnsettledDelete(const std::string& Path, const TCloudFilePtr& Node, const std::string& FolderId,
                           const std::string& Id, std::unique_ptr<TUploadsHold> Hold);
  void KeepUnsettledFolder(const std::string& Path, const TCloudFilePtr& Parent, const std::string& Name,
                           const std::string& FolderId);
  // The server answers again: unsettled changes are read back now.
  void SettleUnsettledChanges();
  // Changes not settled yet (tests).
 public:
  std::size_t UnsettledChanges() const { return FUnsettled->Waiting(); }

 private:

  // The running PollFolderRefresh threads: stopped and waited for by Unmount.
  std::shared_ptr<TFolderRefreshPolls> FRefreshPolls;
  void PollFolderRefresh(const TCloudFilePtr& Folder, const std::string& Token);
  void StopFolderRefreshPolls();
  void ResumeFolderRefreshPolls();
  std::string DrivePathOf(const TCloudFilePtr& Folder) const;
  // The kit's path of a drive path of this drive; false for another drive's path.
  bool KitPathOf(const std::string& DrivePath, std::string& Path) const;

  // The spellings other than the tree's own by which the kernel opened files, keyed by
  // the tree's spelling: the kernel keeps the pages and attributes of each spelling
  // apart, so a change of the file is told to every one (NotifyChange).
  void NoteSpelling(const std::string& Path);
  // Tells the file's other spellings than Path that its content changed (a write).
  void NotifyOtherSpellings(const std::string& Path) const;
  mutable std::mutex FSpellingsLock;  // guards FSpellings; a leaf
  std::unordered_map<std::string, std::vector<std::string>> FSpellings;

  std::shared_ptr<TFileContentState> FContent;
  std::shared_ptr<TDocumentRechecks> FRechecks;  // the folder listings taken for re-checks
  std::shared_ptr<TListingsUnderway> FListingsUnderway;  // the folders whose listing runs
  std::unique_ptr<platform::fskit::FileSystem> FFileSystem;
  TCloudFilePtr FRootFolder;  // guarded by FTreeLock
  std::atomic<platform::atoms::Atom> FDriveAtom{0};
  bool FIsMounted = false;
  mutable std::mutex FOptionsLock;  // guards FOptions and FCloudFolder; taken alone
  std::shared_ptr<const TDriveOptions> FOptions;
  std::string FCloudFolder;
  // Last: its thread logs through this drive, and ends first.
  std::unique_ptr<TStrayItemDeletes> FStrayDeletes;
  // Its changes' settling works on this drive's tree: stopped by Unmount, and ends first.
  std::unique_ptr<TUnsettledChanges> FUnsettled;
};

// The configured drives of the program, in their order (the first is the one "Browse
// Drive" opens).
using TDriveList = std::vector<std::unique_ptr<TDrive>>;

// The names of programs that may not read the drives: the Windows list first, then the
// Linux programs that would crawl a mount (indexers, virus scanners).
const std::vector<std::string>& DeniedProcesses();

// A name from the server that can become a node: one path component, not "", "." or
// "..", without "/", "\" or NUL, at most 255 bytes.
bool IsAcceptableItemName(const std::string& Name);

// A node keeps its own name for a server name that is its name with a "_<today>_hh-nn-ss"
// copy suffix (a time-stamped copy handed to the server).
bool KeepsNameForDatedCopy(const std::string& NodeName, const std::string& ItemName);

// The name a server file takes for a moment in its own folder when it moves into a
// folder that holds its name: the move and a rename with replace then put it in place.
std::string AsideNameForMove(const std::string& Id);

// FId as the file index: its decimal value, 0 when empty, not a number or negative.
std::int64_t FileIndexOf(const std::string& Id);

// A drive's download and open-file bookkeeping (drive_file_content.cpp).
std::shared_ptr<TFileContentState> MakeFileContentState();
// A drive's running background folder refreshes (drive_folder_refresh.cpp).
std::shared_ptr<TFolderRefreshPolls> MakeFolderRefreshPolls();
// A drive's queue of server locks, waiting while the server is silent (drive_server_locks.cpp).
std::shared_ptr<TServerLockQueue> MakeServerLockQueue();
// A drive's running re-check listings (drive_listing.cpp).
std::shared_ptr<TDocumentRechecks> MakeDocumentRechecks();
// A drive's listings between their first page and their merge (drive_listing.cpp).
std::shared_ptr<TListingsUnderway> MakeListingsUnderway();
