#include "drive/drive_cache.h"
#include "drive/listed_folders.h"

#include "client/qxutils_extras.h"
#include "client/tarvik_api_transfers.h"
#include "client/velmoapps_common.h"
#include "drive/drive.h"
#include "platform/folders.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int OpenBeneath(int Dir, const std::string& Relative, int Flags, mode_t Mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(Flags | O_CLOEXEC);
  how.mode = (Flags & (O_CREAT | O_TMPFILE)) ? Mode : 0;
  how.resolve = kBeneath;
  for (;;) {
    long fd = ::syscall(SYS_openat2, Dir, Relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

bool AcceptableName(std::string_view Name) {
  if (Name.empty() || Name == "." || Name == ".." || Name.size() > 255) return false;
  return Name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Appends the names of Path (separated by Separator) to Out; false on a bad name.
bool AppendNames(std::string_view Path, char Separator, std::string& Out) {
  std::size_t start = 0;
  while (start <= Path.size()) {
    std::size_t cut = Path.find(Separator, start);
    if (cut == std::string_view::npos) cut = Path.size();
    std::string_view name = Path.substr(start, cut - start);
    start = cut + 1;
    if (name.empty()) continue;
    if (!AcceptableName(name)) return false;
    if (!Out.empty()) Out += '/';
    Out += name;
  }
  return true;
}

std::mutex gProtectLock;  // guards gChanged, gMarkedHere and gOpen; a leaf
std::set<std::string> gChanged;  // changed copies on file systems without user attributes
std::set<std::string> gMarkedHere;  // copies this program marked (paths), kept to its end
std::map<std::pair<dev_t, ino_t>, int> gOpen;

std::atomic<int> gCleanupsRunning{0};

std::mutex gHookLock;  // guards the two hooks; a leaf
std::function<void()> gPlaceLockWaitHook;
std::function<void(const std::string&)> gDeletingHook;

std::function<void(const std::string&)> DeletingHook() {
  std::lock_guard lock(gHookLock);
  return gDeletingHook;
}

bool HasChangedMark(const std::string& FullPath) {
  char value[8];
  return ::lgetxattr(FullPath.c_str(), kChangedMark, value, sizeof value) >= 0;
}

// Creation time where the file system keeps one, else the status-change time.
std::time_t CreationTime(const std::string& FullPath, const struct stat& St) {
  struct statx sx {};
  if (::statx(AT_FDCWD, FullPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return static_cast<std::time_t>(sx.stx_btime.tv_sec);
  return St.st_ctime;
}

// Deletes the files below Root that Select takes and that are not protected, and the
// folders that become empty. The deleted files' paths.
std::vector<std::string> DeleteFilesBelow(const std::string& Root,
                                          const std::function<bool(const std::string&, const struct stat&)>& Select,
                                          const std::function<bool()>& Stop, const char* Tag, bool Logging,
                                          const std::function<bool(const std::string&)>& Remove = {}) {
  std::vector<std::string> deleted;
  std::vector<std::string> files, folders;
  std::error_code ec;
  fs::recursive_directory_iterator it(Root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->is_symlink(ec)) {
      files.push_back(path);
      continue;
    }
    if (it->is_directory(ec)) folders.push_back(path);
    else files.push_back(path);
  }
  const std::string marker = Root + "/" + kCacheMarkerName;
  // Its database is open in the program: deleted under it, what it keeps would be lost.
  const std::string record = Root + "/" + kListedFoldersName;
  for (const auto& path : files) {
    if (Stop && Stop()) return deleted;
    if (path == marker) continue;
    if (path.rfind(record, 0) == 0) continue;
    {
      // The check and the deletion are one step for a writer, who opens and marks a copy
      // under the same lock: a copy it holds is seen as protected, or is gone before it looks.
      std::lock_guard place(CachePlaceLock());
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode) && IsCacheFileProtected(path)) continue;
      if (!Select(path, st)) continue;
      if (auto hook = DeletingHook()) hook(path);
      if (Remove ? !Remove(path) : ::unlink(path.c_str()) != 0) continue;
    }
    deleted.push_back(path);
    if (Logging && Tag) WriteLog(path, Tag);
  }
  // Deepest folders first: a folder emptied above goes too.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) ::rmdir(f->c_str());
  return deleted;
}

}  // namespace

bool CanHoldCache(const std::string& Folder) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(Folder, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (ec || !fs::is_directory(fs::status(Folder, ec)) || ec) return false;
  if (TCacheFolder(Folder).HasMarker()) return true;
  return fs::is_empty(Folder, ec) && !ec;
}

std::string NotTheCacheText(const std::string& Folder) {
  return "The cache folder " + Folder + " holds files of its own and is not the drive's cache; no copy is kept there.";
}

std::string DefaultCacheFolder() {
  std::string home = platform::folders::cache_home();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/Velmo.Drive.Cache";
}

bool CacheRelativeName(const std::string& CloudFolder, const std::string& DrivePath, std::string& Relative) {
  Relative.clear();
  if (!AppendNames(CloudFolder, '\\', Relative)) return false;
  std::string rest;
  if (!AppendNames(DrivePath, '\\', rest)) return false;
  if (rest.empty()) return !Relative.empty() || false;
  if (!Relative.empty()) Relative += '/';
  Relative += rest;
  return true;
}

TCacheFolder::TCacheFolder(std::string Root) : FRoot(Root.empty() ? DefaultCacheFolder() : std::move(Root)) {
  while (FRoot.size() > 1 && FRoot.back() == '/') FRoot.pop_back();
}

std::string TCacheFolder::FullPath(const std::string& Relative) const {
  return Relative.empty() ? FRoot : FRoot + "/" + Relative;
}

bool TCacheFolder::Prepare() const {
  std::error_code ec;
  if (!fs::is_directory(FRoot, ec)) {
    fs::create_directories(FRoot, ec);
    if (ec) return false;
    ::chmod(FRoot.c_str(), 0700);
  }
  if (HasMarker()) return true;
  // A folder that holds files of its own is not made the cache's: Clear would take them,
  // and copies would land on them.
  if (!CanHoldCache(FRoot)) return false;
  const int fd = ::open((FRoot + "/" + kCacheMarkerName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

// The cache roots opened so far, kept open for the program's life: every copy is opened,
// looked at or renamed beneath its root, and opening the root again for each would double
// the system calls of a small file's read. A root found without its marker is opened
// again by its path (the folder may have been deleted and made anew); the handle it
// replaces stays open, as another thread may be using it.
std::mutex gRootsLock;
std::map<std::string, int>& OpenRoots() {
  static auto* roots = new std::map<std::string, int>;
  return *roots;
}

int KeptRoot(const std::string& Root, bool Again) {
  std::lock_guard lock(gRootsLock);
  auto& roots = OpenRoots();
  auto it = roots.find(Root);
  if (it != roots.end() && !Again) return it->second;
  const int fd = ::open(Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (it != roots.end()) roots.erase(it);  // gone: the next call opens what is there then
    return -1;
  }
  roots[Root] = fd;
  return fd;
}

bool MarkerIn(int Root) {
  struct stat st {};
  return Root >= 0 && ::fstatat(Root, kCacheMarkerName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string FolderPartOf(const std::string& Relative) {
  const std::size_t slash = Relative.rfind('/');
  return slash == std::string::npos ? std::string() : Relative.substr(0, slash);
}

std::string LeafOf(const std::string& Relative) {
  const std::size_t slash = Relative.rfind('/');
  return slash == std::string::npos ? Relative : Relative.substr(slash + 1);
}

int TCacheFolder::RootHandle() const { return KeptRoot(FRoot, false); }

bool TCacheFolder::HasMarker() const {
  return MarkerIn(KeptRoot(FRoot, false)) || MarkerIn(KeptRoot(FRoot, true));
}

bool TCacheFolder::Owned() const {
  if (HasMarker()) return true;
  errno = EPERM;
  return false;
}

int TCacheFolder::Open(const std::string& Relative, int Flags, mode_t Mode) const {
  if (Relative.empty()) {
    errno = EINVAL;
    return -1;
  }
  const bool changes = (Flags & (O_CREAT | O_TRUNC)) != 0;
  if (changes && !Owned()) return -1;
  const int root = RootHandle();
  if (root < 0) return -1;
  const int fd = OpenBeneath(root, Relative, Flags, Mode);
  if (fd < 0 || changes || MarkerIn(root)) return fd;  // the marker of the very folder it is beneath
  ::close(fd);
  // That root lost its marker: the root at the path now decides, as for any other call.
  if (!Owned()) return -1;
  const int again = RootHandle();
  return again < 0 ? -1 : OpenBeneath(again, Relative, Flags, Mode);
}

int TCacheFolder::OpenParent(const std::string& Relative, std::string& Leaf, bool Create) const {
  const int root = RootHandle();
  if (root < 0) return -1;
  const std::size_t last = Relative.rfind('/');
  if (last == std::string::npos) {
    Leaf = Relative;
    return ::fcntl(root, F_DUPFD_CLOEXEC, 0);  // the caller closes what it gets
  }
  Leaf = Relative.substr(last + 1);
  // The folder in one step, beneath the root and through no link: after its first copy a
  // folder exists, and is not made again for every later one.
  const int folder = OpenBeneath(root, Relative.substr(0, last), O_PATH | O_DIRECTORY, 0);
  if (folder >= 0 || !Create || errno != ENOENT) return folder;
  int dir = -1;  // -1: the root, which stays open
  std::size_t start = 0;
  while (start <= last) {
    const std::size_t cut = Relative.find('/', start);
    const std::string name = Relative.substr(start, cut - start);
    start = cut + 1;
    const int at = dir < 0 ? root : dir;
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
      const int saved = errno;
      if (dir >= 0) ::close(dir);
      errno = saved;
      return -1;
    }
    const int next = OpenBeneath(at, name, O_PATH | O_DIRECTORY, 0);
    const int saved = errno;
    if (dir >= 0) ::close(dir);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dir = next;
  }
  return dir;
}

bool TCacheFolder::MakeParentFolders(const std::string& Relative) const {
  std::string leaf;
  const int dir = OpenFolderOf(Relative, leaf);
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

int TCacheFolder::OpenFolderOf(const std::string& Relative, std::string& Leaf) const {
  if (Relative.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (!HasMarker() && !Prepare()) {
    errno = EPERM;
    return -1;
  }
  return OpenParent(Relative, Leaf, true);
}

bool TCacheFolder::Stat(const std::string& Relative, struct stat& St) const {
  std::string leaf;
  const int dir = OpenParent(Relative, leaf, false);
  if (dir < 0) return false;
  const bool ok = ::fstatat(dir, leaf.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(dir);
  return ok;
}

bool TCacheFolder::Remove(const std::string& Relative) const {
  if (!Owned()) return false;
  std::string leaf;
  const int dir = OpenParent(Relative, leaf, false);
  if (dir < 0) return false;
  const bool ok = ::unlinkat(dir, leaf.c_str(), 0) == 0;
  ::close(dir);
  return ok;
}

bool TCacheFolder::RemoveTree(const std::string& Relative) const {
  struct stat st {};
  if (Relative.empty() || !Owned() || !Stat(Relative, st)) return false;
  if (!S_ISDIR(st.st_mode)) return Remove(Relative);
  // Opened beneath the root first: the folder is a real folder inside the cache, so the
  // walk below (which follows no links) stays inside it.
  const int fd = Open(Relative, O_PATH | O_DIRECTORY);
  if (fd < 0) return false;
  ::close(fd);
  std::error_code ec;
  fs::remove_all(FullPath(Relative), ec);
  return !ec;
}

bool TCacheFolder::Move(const std::string& From, const std::string& To) const {
  if (From.empty() || To.empty()) return false;
  // A copy is renamed over a copy of the cache only, never over a file of the user's.
  if (!Owned()) return false;
  std::string fromLeaf, toLeaf;
  const int fromDir = OpenParent(From, fromLeaf, false);
  if (fromDir < 0) return false;
  // A download's part file lies beside its copy: one folder, opened once.
  const bool sameFolder = FolderPartOf(From) == FolderPartOf(To);
  if (sameFolder) toLeaf = LeafOf(To);
  const int toDir = sameFolder ? fromDir : OpenParent(To, toLeaf, true);
  if (toDir < 0) {
    ::close(fromDir);
    return false;
  }
  const bool ok = ::renameat(fromDir, fromLeaf.c_str(), toDir, toLeaf.c_str()) == 0;
  const int saved = errno;
  ::close(fromDir);
  if (!sameFolder) ::close(toDir);
  errno = saved;
  return ok;
}

// ---- copies that must stay -------------------------------------------------------------

void MarkCacheFileChanged(int Fd, const std::string& FullPath, std::uint64_t Save) {
  const bool marked = Fd >= 0 && ::fsetxattr(Fd, kChangedMark, "1", 1, 0) == 0;
  if (Fd >= 0) {
    if (Save != 0) {
      const std::string text = std::to_string(Save);
      ::fsetxattr(Fd, kChangedSaveMark, text.data(), text.size(), 0);
    } else {
      ::fremovexattr(Fd, kChangedSaveMark);
    }
  }
  std::lock_guard lock(gProtectLock);
  gMarkedHere.insert(FullPath);
  if (!marked) gChanged.insert(FullPath);
}

void MarkCopyItem(int Fd, const std::string& Id) {
  if (Fd >= 0 && !Id.empty()) ::fsetxattr(Fd, kItemMark, Id.data(), Id.size(), 0);
}

void MarkItemAt(const std::string& FullPath, const std::string& Id) {
  if (!Id.empty()) ::lsetxattr(FullPath.c_str(), kItemMark, Id.data(), Id.size(), 0);
}

std::string ItemMarkOf(const std::string& FullPath) {
  char value[64];
  const ssize_t n = ::lgetxattr(FullPath.c_str(), kItemMark, value, sizeof value);
  if (n <= 0) return {};
  std::string id(value, static_cast<std::size_t>(n));
  // Only what the drive writes: a decimal id.
  if (id.find_first_not_of("0123456789") != std::string::npos) return {};
  return id;
}

bool CacheFileMarkedByThisProgram(const std::string& FullPath) {
  std::lock_guard lock(gProtectLock);
  return gMarkedHere.count(FullPath) > 0;
}

std::uint64_t ChangedCopySave(const std::string& FullPath) {
  char value[24];
  const ssize_t n = ::lgetxattr(FullPath.c_str(), kChangedSaveMark, value, sizeof value);
  if (n <= 0) return 0;
  std::uint64_t save = 0;
  const auto [end, error] = std::from_chars(value, value + n, save);
  return error == std::errc() && end == value + n ? save : 0;
}

void ClearCacheFileChanged(const std::string& FullPath) {
  ::lremovexattr(FullPath.c_str(), kChangedMark);
  ::lremovexattr(FullPath.c_str(), kChangedSaveMark);
  std::lock_guard lock(gProtectLock);
  gChanged.erase(FullPath);
}

bool IsCacheFileChanged(const std::string& FullPath) {
  if (HasChangedMark(FullPath)) return true;
  std::lock_guard lock(gProtectLock);
  return gChanged.count(FullPath) > 0;
}

void RegisterOpenCacheFile(dev_t Device, ino_t Inode) {
  std::lock_guard lock(gProtectLock);
  ++gOpen[{Device, Inode}];
}

void UnregisterOpenCacheFile(dev_t Device, ino_t Inode) {
  std::lock_guard lock(gProtectLock);
  auto it = gOpen.find({Device, Inode});
  if (it != gOpen.end() && --it->second <= 0) gOpen.erase(it);
}

bool IsCacheFileOpen(const std::string& FullPath) {
  struct stat st {};
  if (::lstat(FullPath.c_str(), &st) != 0) return false;
  std::lock_guard lock(gProtectLock);
  return gOpen.count({st.st_dev, st.st_ino}) > 0;
}

bool IsCacheFileProtected(const std::string& FullPath) {
  return IsCacheFileChanged(FullPath) || IsCacheFileOpen(FullPath);
}

// ---- clean-up, clear, removal ----------------------------------------------------------

std::vector<std::string> CleanCacheFolder(const std::string& Root, int TimeoutHours, std::time_t Now, bool Logging,
                                          const std::function<bool()>& Stop) {
  if (!TCacheFolder(Root).HasMarker()) return {};
  const std::int64_t limit = std::int64_t(TimeoutHours) * 3600;
  auto old = [&](const std::string& path, const struct stat& st) {
    const std::int64_t written = std::int64_t(Now) - std::int64_t(st.st_mtime);
    const std::int64_t created = std::int64_t(Now) - std::int64_t(CreationTime(path, st));
    return written > limit && created > limit;
  };
  return DeleteFilesBelow(TCacheFolder(Root).Root(), old, Stop, "cache.delete", Logging);
}

// ---- the place of a copy -----------------------------------------------------------------

void TCachePlaceLock::lock() {
  if (FMutex.try_lock()) return;
  std::function<void()> hook;
  {
    std::lock_guard guard(gHookLock);
    hook = gPlaceLockWaitHook;
  }
  if (hook) hook();
  FMutex.lock();
}

TCachePlaceLock& CachePlaceLock() {
  static TCachePlaceLock lock;
  return lock;
}

void SetCachePlaceLockWaitHook(std::function<void()> Wait) {
  std::lock_guard lock(gHookLock);
  gPlaceLockWaitHook = std::move(Wait);
}

void SetCacheDeletingHook(std::function<void(const std::string&)> Deleting) {
  std::lock_guard lock(gHookLock);
  gDeletingHook = std::move(Deleting);
}

// ---- the clean-up thread ------------------------------------------------------------------

TCacheCleanup::~TCacheCleanup() { Stop(); }

bool TCacheCleanup::Start(const std::string& Root, int TimeoutHours, std::time_t Now, bool Logging,
                          std::function<bool()> Stop) {
  std::lock_guard lock(FLock);
  if (FRunning) return false;
  if (FThread.joinable()) FThread.join();  // the previous one has ended
  std::error_code ec;
  if (!fs::is_directory(TCacheFolder(Root).Root(), ec)) return false;
  FStopping = false;
  FRunning = true;
  ++gCleanupsRunning;
  try {
    FThread = std::thread([this, Root, TimeoutHours, Now, Logging, Stop = std::move(Stop)] {
      try {
        CleanCacheFolder(Root, TimeoutHours, Now, Logging, [&] { return FStopping.load() || (Stop && Stop()); });
      } catch (...) {
      }
      --gCleanupsRunning;
      FRunning = false;
    });
  } catch (...) {
    --gCleanupsRunning;
    FRunning = false;
    return false;
  }
  return true;
}

void TCacheCleanup::Stop() {
  FStopping = true;
  std::lock_guard lock(FLock);
  if (FThread.joinable()) FThread.join();
}

bool CacheCleanupRunning() { return gCleanupsRunning.load() > 0; }

bool CacheClear(const std::vector<TDrive*>& Drives, const std::string& Root, bool Confirm, bool DeletePermanently,
                bool Logging) {
  for (TDrive* drive : Drives)
    if (drive && drive->FileSystem()) drive->FileSystem()->release_unused_files();
  const TCacheFolder cache(Root);
  std::error_code ec;
  if (fs::is_directory(cache.Root(), ec)) {
    if (!cache.HasMarker()) {
      if (Logging) WriteLog(cache.Root() + " - not the drive's cache folder; nothing was deleted", "cache.clear", true);
      return true;
    }
    if (Confirm && !ConfirmShellDelete(cache.Root(), kClearingCacheTitle, DeletePermanently)) return true;
    // File by file, each looked at just before it goes: work not yet on the server stays,
    // and a copy opened meanwhile is not taken from under its reader.
    std::function<bool(const std::string&)> remove;
    if (!DeletePermanently)
      remove = [](const std::string& path) { return QFile::moveToTrash(QString::fromStdString(path)); };
    DeleteFilesBelow(cache.Root(), [](const std::string&, const struct stat&) { return true; }, {}, nullptr, false,
                     remove);
    // The names of the folders listed go with the copies (the file stays: it is open).
    if (auto record = TListedFolders::In(cache.Root())) record->ForgetAll();
    if (Logging) WriteLog(cache.Root(), "cache.clear");
  }
  cache.Prepare();
  return true;
}

bool DeleteCacheFolder(const std::string& Root, bool Logging) {
  const TCacheFolder cache(Root);
  if (!cache.HasMarker()) return false;
  DeleteFilesBelow(cache.Root(), [](const std::string&, const struct stat&) { return true; }, {}, "cache.delete",
                   false);
  if (auto record = TListedFolders::In(cache.Root())) record->ForgetAll();
  if (Logging) WriteLog(cache.Root(), "cache.clear");
  return true;
}

// ---- a new cache folder ----------------------------------------------------------------

namespace {

// Folder (absolute) and the folders above it up to an existing one, each new one private.
bool MakeFolders(const fs::path& Folder) {
  std::error_code ec;
  if (fs::is_directory(Folder, ec)) return true;
  if (!Folder.has_parent_path() || Folder.parent_path() == Folder || !MakeFolders(Folder.parent_path())) return false;
  return ::mkdir(Folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool CopyBytes(int From, int To) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(From, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(To, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

// From's content, times and mark as To on another file system: written beside To under a
// scratch name, flushed and renamed into place; From goes only after that.
bool CopyChangedCopy(const std::string& From, const std::string& To) {
  const int in = ::open(From.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  std::string scratch = (fs::path(To).parent_path() / ".~velmo-move-XXXXXX").string();
  int out = ::fstat(in, &st) == 0 ? ::mkostemp(scratch.data(), O_CLOEXEC) : -1;
  bool ok = out >= 0 && CopyBytes(in, out);
  ::close(in);
  if (out >= 0) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    const bool marked = ::fsetxattr(out, kChangedMark, "1", 1, 0) == 0;
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    if (ok) ok = ::rename(scratch.c_str(), To.c_str()) == 0;
    if (!ok) ::unlink(scratch.c_str());
    if (ok && !marked) {
      std::lock_guard lock(gProtectLock);
      gChanged.insert(To);
    }
  }
  return ok && ::unlink(From.c_str()) == 0;
}

}  // namespace

std::vector<std::string> MoveChangedCopies(const std::string& OldRoot, const std::string& NewRoot,
                                           const std::function<bool(const std::string&)>& Stays, bool Logging) {
  std::vector<std::string> moved;
  const fs::path from = TCacheFolder(OldRoot).Root(), to = TCacheFolder(NewRoot).Root();
  std::error_code ec;
  if (!fs::is_directory(from, ec) || fs::weakly_canonical(from, ec) == fs::weakly_canonical(to, ec)) return moved;
  // Every file in the new folder is then a copy of the cache: a rename over one replaces
  // an older copy, never a file of the user's.
  if (!MakeFolders(to) || !TCacheFolder(to.string()).Prepare()) {
    if (Logging) WriteLog(NotTheCacheText(to.string()), "cache.move", true);
    return moved;
  }
  // The new folder may lie inside the old one: its files are already in place.
  const std::string inside = fs::weakly_canonical(to, ec).string() + "/";
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    if (path.rfind(inside, 0) == 0) continue;
    files.push_back(path);
  }
  for (const std::string& path : files) {
    if (!IsCacheFileChanged(path) || (Stays && Stays(path))) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    {
      std::lock_guard lock(gProtectLock);
      if (gOpen.count({st.st_dev, st.st_ino})) continue;  // a drive still writes to it
    }
    const fs::path target = to / fs::path(path).lexically_relative(from);
    if (fs::exists(fs::symlink_status(target, ec)) && IsCacheFileChanged(target.string())) {
      // Work of its own waits there: neither gives way.
      if (Logging) WriteLog(path + " - a changed copy is in its place in " + to.string(), "cache.move", true);
      continue;
    }
    if (!MakeFolders(target.parent_path())) continue;
    bool ok = ::rename(path.c_str(), target.c_str()) == 0;
    if (ok) {
      std::lock_guard lock(gProtectLock);
      if (gChanged.erase(path)) gChanged.insert(target.string());
    } else if (errno == EXDEV) {
      ok = CopyChangedCopy(path, target.string());
      if (ok) {
        std::lock_guard lock(gProtectLock);
        gChanged.erase(path);
      }
    }
    if (!ok) {
      if (Logging) WriteLog(path + " - " + SystemErrorText(errno), "cache.move", true);
      continue;
    }
    moved.push_back(path);
    if (Logging) WriteLog(path + " -> " + target.string(), "cache.move");
  }
  return moved;
}
