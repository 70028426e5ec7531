// File content: the open, read, write, end-of-file, allocation and close handlers, the
// cached copy's descriptor of each open file, and the download thread.
#include "drive/drive_file_content.h"

#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_drive.h"
#include "client/tarvik_api_methods.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_transfers.h"
#include "client/velmoapps_common.h"
#include "drive/drive.h"
#include "drive/drive_cache.h"
#include "drive/server_reachability.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fskit = platform::fskit;

namespace {

constexpr int kOpenTimeout = 30000;
constexpr int kFailureTimeout = 1000;
constexpr std::int64_t kPasswordAskSeconds = 5;
// A read gives up when its download brought no byte for this long.
constexpr auto kStalledDownload = std::chrono::seconds(120);
// A reader ahead of the download looks at its progress this often: the client advances the
// counter without waking anyone, and a reader that caught up should not lose a long poll.
constexpr auto kDownloadPoll = std::chrono::milliseconds(5);

// A descriptor closed when it goes out of scope unless taken.
class TOwnedFd {
 public:
  TOwnedFd() = default;
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  ~TOwnedFd() { Reset(); }
  void Reset(int Fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = Fd;
  }
  int Get() const { return FFd; }
  int Take() { return std::exchange(FFd, -1); }

 private:
  int FFd = -1;
};

std::string PartName(const std::string& Relative) {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  std::uint64_t value;
  {
    std::lock_guard guard(lock);
    value = random();
  }
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  auto cut = Relative.find_last_of('/');
  std::string folder = cut == std::string::npos ? std::string() : Relative.substr(0, cut + 1);
  return folder + kDownloadPartPrefix + text + ".part";
}

std::string WithoutCr(std::string Text) {
  std::replace(Text.begin(), Text.end(), '\r', ' ');
  return Text;
}

void CloseRegistered(int Fd, dev_t Device, ino_t Inode) {
  if (Device != 0 || Inode != 0) UnregisterOpenCacheFile(Device, Inode);
  ::close(Fd);
}

}  // namespace

// ---- TOpenInfo ---------------------------------------------------------------------------

TOpenInfo::TOpenInfo(TCloudFilePtr ACloudFile, std::uint32_t /*ADesiredAccess*/) : FCloudFile(std::move(ACloudFile)) {}

TOpenInfo::~TOpenInfo() { CloseDescriptors(); }

void TOpenInfo::CloseDescriptors() {
  if (FHandle >= 0) CloseRegistered(FHandle, FHandleDevice, FHandleInode);
  for (const auto& r : FRetired) CloseRegistered(r.Fd, r.Device, r.Inode);
  FHandle = -1;
  FHandleDevice = 0;
  FHandleInode = 0;
  FRetired.clear();
  FPartHandle = -1;
  FPartName.clear();
  FChangedMarked = false;
}

bool TOpenInfo::Release() { return --FCounter <= 0; }

void TOpenInfo::TakeHandle(int Fd, const struct stat* St) {
  if (FHandle >= 0) FRetired.push_back({FHandle, FHandleDevice, FHandleInode});
  FHandle = Fd;
  FHandleDevice = 0;
  FHandleInode = 0;
  struct stat st {};
  if (St) st = *St;
  if (St || ::fstat(Fd, &st) == 0) {
    FHandleDevice = st.st_dev;
    FHandleInode = st.st_ino;
    RegisterOpenCacheFile(st.st_dev, st.st_ino);
  }
  FChangedMarked = false;
}

void TOpenInfo::Keep(int Fd) {
  struct stat st {};
  if (::fstat(Fd, &st) == 0) RegisterOpenCacheFile(st.st_dev, st.st_ino);
  FRetired.push_back({Fd, st.st_dev, st.st_ino});  // {0, 0} when unknown: never registered
}

std::int64_t TDownload::CompletedNow() const {
  return std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(Completed)).load();
}

bool CopyIsOutOfDate(std::time_t NodeTime, std::int64_t NodeSize, bool DownloadFailed, bool CopyExists,
                     std::time_t CopyTime, std::int64_t CopySize) {
  if (!CopyExists || DownloadFailed) return true;
  if (NodeTime > CopyTime) return !(CopySize == NodeSize && NodeTime - CopyTime < 4);
  if (NodeTime == CopyTime) return NodeSize > 0 && CopySize != NodeSize;
  return false;
}

std::shared_ptr<TFileContentState> MakeFileContentState() { return std::make_shared<TFileContentState>(); }

// ---- drive helpers ---------------------------------------------------------------------------

TCacheFolder TDrive::Cache() const { return TCacheFolder(Options()->CacheFolder); }

bool TDrive::GetCacheRelativeName(const std::string& FileName, std::string& Relative) const {
  return CacheRelativeName(CloudFolder(), FileName, Relative);
}

std::string TDrive::GetCacheFileName(const std::string& FileName) const {
  std::string relative;
  if (!GetCacheRelativeName(FileName, relative)) return {};
  return Cache().FullPath(relative);
}

std::string TDrive::GetOriginatorProcess() const {
  if (!FFileSystem) return {};
  std::string name = FFileSystem->originator_process_name();
  std::replace(name.begin(), name.end(), '/', '\\');
  auto cut = name.find_last_of('\\');
  if (cut != std::string::npos) name = name.substr(cut + 1);
  auto begin = name.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  name = name.substr(begin, name.find_last_not_of(" \t") - begin + 1);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

std::shared_ptr<TOpenInfo> TDrive::OpenInfoOf(const fskit::Context& File) const {
  return std::static_pointer_cast<TOpenInfo>(File);
}

bool TDrive::HasModifiedContext(const TCloudFile* Node) const {
  std::lock_guard lock(FContent->Lock);
  auto it = FContent->OpenInfos.find(Node);
  if (it == FContent->OpenInfos.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const std::weak_ptr<TOpenInfo>& w) {
    auto info = w.lock();
    return info && info->FModified;
  });
}

void TDrive::DetachRemovedNode(const TCloudFile& Node, bool ByListing) {
  if (Node.IsFolder() || !FFileSystem) return;
  std::vector<std::shared_ptr<TOpenInfo>> infos;
  {
    std::lock_guard lock(FContent->Lock);
    auto it = FContent->OpenInfos.find(&Node);
    if (it == FContent->OpenInfos.end()) return;
    for (auto& w : it->second)
      if (auto info = w.lock()) infos.push_back(std::move(info));
  }
  const std::string path = Node.FullName();
  if (ByListing)
    for (auto& info : infos) info->FRemovedPath = path;
  const fskit::FileInfo reported = ReportedInfo(Node, true);
  for (auto& info : infos) FFileSystem->item_removed(path, info, reported);
}

void TDrive::ForgetOpenInfo(const TOpenInfo& Info) {
  std::lock_guard lock(FContent->Lock);
  auto it = FContent->OpenInfos.find(Info.FCloudFile.get());
  if (it == FContent->OpenInfos.end()) return;
  std::erase_if(it->second, [&](const std::weak_ptr<TOpenInfo>& w) {
    auto other = w.lock();
    return !other || other.get() == &Info;
  });
  if (it->second.empty()) FContent->OpenInfos.erase(it);
}

bool TDrive::InTree(const TCloudFile& Node) const {
  if (!FRootFolder) return false;
  const TCloudFile* at = &Node;
  TCloudFilePtr parent;
  while (at != FRootFolder.get()) {
    parent = at->Parent();
    if (!parent) return false;
    // Still among its parent's children (a parent keeps no taken-out child).
    TCloudFilePtr same;
    if (!parent->GetItemByName(at->Name(), same) || same.get() != at) return false;
    at = parent.get();
  }
  return true;
}

bool TDrive::OpenCopyRelative(const std::string& Path, const TOpenInfo& Info, std::string& Relative) const {
  std::string now;
  {
    std::lock_guard tree(FTreeLock);
    if (Info.FCloudFile && InTree(*Info.FCloudFile)) now = Info.FCloudFile->FullName();
  }
  return GetCacheRelativeName(now.empty() ? TreeSpelling(Path) : now, Relative);
}

void TDrive::PinOpenCopies(const TCloudFilePtr& Node, const std::string& Relative, bool Detach) {
  if (!Node || Relative.empty()) return;
  std::shared_ptr<TDownload> running;
  {
    std::lock_guard lock(FContent->Lock);
    if (auto d = FContent->Downloads.find(Node.get()); d != FContent->Downloads.end()) running = d->second;
  }
  if (running) {
    // The copy to keep is the one the download puts in place (or none when it fails).
    std::unique_lock lock(running->Lock);
    running->Changed.wait(lock, [&] { return running->Done || running->Cancelled; });
  }
  std::vector<std::shared_ptr<TOpenInfo>> infos;
  {
    std::lock_guard lock(FContent->Lock);
    auto it = FContent->OpenInfos.find(Node.get());
    if (it == FContent->OpenInfos.end()) return;
    for (auto& w : it->second)
      if (auto info = w.lock()) infos.push_back(std::move(info));
  }
  const TCacheFolder cache = Cache();
  for (auto& info : infos) {
    std::lock_guard lock(info->FLock);
    if (info->FDetached) continue;
    if (info->FHandle < 0) {
      int fd = cache.Open(Relative, O_RDWR);
      if (fd < 0) fd = cache.Open(Relative, O_RDONLY);
      if (fd >= 0) info->TakeHandle(fd);
    }
    if (Detach) info->FDetached = true;
  }
}

// ---- downloads ---------------------------------------------------------------------------------

std::shared_ptr<TDownload> TDrive::StartOrJoinDownload(const TCloudFilePtr& Node, const std::string& Relative,
                                                       bool JoinOnly) {
  std::shared_ptr<TDownload> download;
  bool start = false;
  {
    // Testing and setting Downloading is one step under the tree lock; the counter the
    // readers wait on starts at 0 in the same step.
    std::lock_guard tree(FTreeLock);
    std::lock_guard lock(FContent->Lock);
    auto it = FContent->Downloads.find(Node.get());
    if (it != FContent->Downloads.end()) return it->second;
    if (JoinOnly) return nullptr;
    if (FContent->Stopping) throw fskit::Error(fskit::kErrorNotReady, "the drive is stopping");
    download = std::make_shared<TDownload>();
    download->Node = Node;
    download->Relative = Relative;
    download->PartRelative = PartName(Relative);
    Node->Downloading = true;
    Node->SetCompletedSize(0);
    FContent->Downloads[Node.get()] = download;
    ++FContent->Running;
    start = true;
  }
  if (start) {
    try {
      FContent->Workers.Run([this, download](TTarvik& client, const std::function<void()>& finishing) {
        RunDownload(download, client, finishing);
      });
    } catch (...) {
      std::lock_guard tree(FTreeLock);
      std::lock_guard lock(FContent->Lock);
      FContent->Downloads.erase(Node.get());
      Node->Downloading = false;
      --FContent->Running;
      FContent->Idle.notify_all();
      throw fskit::Error(fskit::kErrorNotReady, "no download thread");
    }
  }
  return download;
}

void TDrive::StartDownloadThread(const TCloudFilePtr& Node) {
  std::string relative;
  {
    std::lock_guard tree(FTreeLock);
    if (!GetCacheRelativeName(Node->FullName(), relative)) return;
  }
  StartOrJoinDownload(Node, relative);
}

void TDrive::RunDownload(std::shared_ptr<TDownload> Download, TTarvik& client, const std::function<void()>& Finishing) {
  const auto started = std::chrono::steady_clock::now();
  const TCacheFolder cache = Cache();
  TCloudFilePtr node = Download->Node;
  std::string id, fullName, name, password;
  bool encrypted = false;
  std::int64_t size = 0;
  TDateTime written = 0;
  {
    std::lock_guard tree(FTreeLock);
    id = node->Id();
    fullName = node->FullName();
    name = node->Name();
    password = node->Password();
    encrypted = node->IsEncrypted();
    size = node->Size();
    written = node->LastWriteTime();
  }
  // The kernel's pages of the file are of the former copy; the pages read from here on
  // are of the new one, which the kernel may keep once the download ends. A read that
  // takes its copy after this look finds the download running (Downloading was set
  // before it) and reads the new content.
  NotifyContentReplaced(fullName);
  bool ok = false, gone = false;
  std::string status;
  try {
    {
      std::lock_guard lock(FContent->Lock);
      FContent->Clients.push_back(&client);
      if (FContent->Stopping) client.Stop();
    }
    struct Unlist {
      TFileContentState& state;
      TTarvik* client;
      ~Unlist() {
        std::lock_guard lock(state.Lock);
        std::erase(state.Clients, client);
      }
    } unlist{*FContent, &client};

    LogLine(fullName, "download");
    const bool multi = !encrypted && size > LockSession()->MultiStreamDownloadSize;
    // The part file's folder, found and checked once: the part is finished and renamed
    // into place in it (beside its copy, but where the node moved meanwhile).
    std::string partLeaf;
    TOwnedFd folder;
    folder.Reset(cache.OpenFolderOf(Download->PartRelative, partLeaf));
    if (folder.Get() >= 0) {
      const std::string part = cache.FullPath(Download->PartRelative);
      // The password question is the drive's: it names the document, not the part file
      // the bytes go to, and the answer stays with the node.
      ok = client.DownloadFile(id, part, password, /*Automatic=*/true, laNone, multi, &Download->Completed);
      if (!ok && client.LastResult() == rtNeedPassword) {
        std::string asked;
        AskFilePassword(id, name, asked);
        if (!asked.empty()) {
          {
            std::lock_guard tree(FTreeLock);
            node->SetPassword(asked);
          }
          ok = client.DownloadFile(id, part, asked, /*Automatic=*/true, laNone, false, &Download->Completed);
        }
      }
      status = client.LastStatus();
    } else if (errno == EPERM && !cache.HasMarker()) {
      status = NotTheCacheText(cache.Root());
    } else {
      status = "Could not create the cache folder. " + SystemErrorText(errno);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                        .count();
    std::int64_t downloaded = -1;
    if (ok) {
      // The copy takes the server's time, then its place, in one rename: a copy is
      // always whole. A copy that was changed on the drive meanwhile is kept.
      const int fd = ::openat(folder.Get(), partLeaf.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, {DateTimeToUnix(written), 0}};
        if (written != 0) ::futimens(fd, times);
        MarkCopyItem(fd, id);
        struct stat st {};
        if (::fstat(fd, &st) == 0) downloaded = st.st_size;
        ::close(fd);
      }
      // Where the node is now: a rename or move takes this lock to move the node and its
      // copy in one step, so the copy goes where the node went (or nowhere when it left).
      std::lock_guard place(CachePlaceLock());
      std::string relative;
      {
        std::lock_guard tree(FTreeLock);
        if (!InTree(*node) || !GetCacheRelativeName(node->FullName(), relative)) relative.clear();
        else fullName = node->FullName();
      }
      if (relative.empty()) {
        ok = false;
        gone = true;
        status = "The file left the drive during the download.";
      } else if (IsCacheFileChanged(cache.FullPath(relative)) || HasModifiedContext(node.get())) {
        ok = false;
        status = "The cached copy was changed on the drive during the download.";
      } else {
        DownloadPlacing(fullName);
        // Move makes the copy's folders when the node moved to a new one.
        const bool placed = FolderPartOf(relative) == FolderPartOf(Download->PartRelative)
                                ? ::renameat(folder.Get(), partLeaf.c_str(), folder.Get(), LeafOf(relative).c_str()) == 0
                                : cache.Move(Download->PartRelative, relative);
        if (!placed) {
          ok = false;
          status = errno == EPERM && !cache.HasMarker() ? NotTheCacheText(cache.Root())
                                                          : "Could not store the cached copy. " + SystemErrorText(errno);
        } else {
          MarkCachedFolder(*node, relative);
        }
      }
    }
    if (ok) {
      std::lock_guard tree(FTreeLock);
      node->DownloadFailed = false;
      // The server sent more than its listing said: the file is what it sent (a size
      // kept from the listing would hide the rest, and cut the copy at the next write).
      if (downloaded > node->Size() && node->LastWriteTime() == written) {
        node->SetSize(downloaded);
        if (node->AllocationSize() < downloaded) node->SetAllocationSize(downloaded);
      }
      std::uint32_t attributes = node->FileAttributes() &
                                 ~(FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
      if (Options()->ShowOverlayIcons) attributes |= FILE_ATTRIBUTE_PINNED;
      node->SetFileAttributes(attributes);
      LogLine("[" + std::to_string(ms) + "] " + fullName, "downloaded");
    } else {
      cache.Remove(Download->PartRelative);
      node->DownloadFailed = true;
      LogLine("[" + std::to_string(ms) + "] " + fullName + " - " + WithoutCr(status), "download.failed", true);
      bool cancelled;
      {
        std::lock_guard lock(FContent->Lock);
        cancelled = FContent->Stopping;
      }
      // A server that gives no answer is shown once, not with each download; a file
      // deleted meanwhile needs no notice.
      if (!cancelled && !gone && !ServerReachability().Silent())
        Notify("Could not download " + name + ".\r\n" + status, neDownloadError);
    }
  } catch (...) {
    cache.Remove(Download->PartRelative);
    node->DownloadFailed = true;
    ok = false;
  }
  node->SetCompletedSize(Download->CompletedNow());
  {
    std::lock_guard tree(FTreeLock);
    std::lock_guard lock(FContent->Lock);
    node->Downloading = false;
    FContent->Downloads.erase(node.get());
  }
  Finishing();
  {
    std::lock_guard lock(Download->Lock);
    Download->Done = true;
    Download->Failed = !ok;
  }
  Download->Changed.notify_all();
  // Pages read during a download that did not take its place are not the copy's.
  if (!ok) NotifyChange(fullName, fskit::ChangeAction::Modified);
  std::lock_guard lock(FContent->Lock);
  --FContent->Running;
  FContent->Idle.notify_all();
}

void TDrive::RunWithKeptClient(const std::function<void(TTarvik&)>& Work) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  try {
    FContent->Workers.Run([&Work, &done](TTarvik& client, const std::function<void()>& finishing) {
      std::exception_ptr failure;
      try {
        Work(client);
      } catch (...) {
        failure = std::current_exception();
      }
      finishing();
      // Last: the caller's objects may be gone once it is woken.
      if (failure) done.set_exception(failure);
      else done.set_value();
    });
  } catch (const std::system_error&) {
    throw fskit::Error(fskit::kErrorNotReady, "no thread for the server call");
  }
  ended.get();
}

void TDrive::StopDownloads() {
  std::unique_lock lock(FContent->Lock);
  FContent->Stopping = true;
  for (TTarvik* client : FContent->Clients) client->Stop();
  for (auto& [node, download] : FContent->Downloads) {
    std::lock_guard d(download->Lock);
    download->Cancelled = true;
    download->Changed.notify_all();
  }
  FContent->Idle.wait(lock, [&] { return FContent->Running == 0; });
  lock.unlock();
  FContent->Workers.Stop();
}

void TDrive::ResumeDownloads() {
  Cache().Prepare();
  std::lock_guard lock(FContent->Lock);
  FContent->Stopping = false;
}

// ---- the copy of an open file ----------------------------------------------------------------

int TDrive::CopyHandle(const std::string& Path, TOpenInfo& Info, std::int64_t Position, std::size_t Size, bool Whole,
                       bool Create) {
  const TCacheFolder cache = Cache();
  const TCloudFilePtr& node = Info.FCloudFile;
  for (int round = 0; round < 8; ++round) {
    std::string id;
    TDateTime written;
    std::int64_t size;
    bool failed, downloading;
    {
      std::lock_guard lock(Info.FLock);
      if (Info.FDetached) {
        if (Info.FHandle < 0) throw fskit::Error(fskit::kErrorReadFault, "the file is gone");
        return Info.FHandle;
      }
      std::lock_guard tree(FTreeLock);
      id = node->Id();
      written = node->LastWriteTime();
      size = node->Size();
      failed = node->DownloadFailed;
      downloading = node->Downloading;
      if (node->IsEncrypted() && node->Password().empty() && !id.empty())
        throw fskit::Error(fskit::kErrorAccessDenied, "no file password");
      // The copy this context holds is still the node's content.
      // A writer's copy is marked first (below).
      if (Info.FHandle >= 0 && !downloading && Info.FValidTime == written && Info.FValidSize == size &&
          !(Create && !Info.FChangedMarked))
        return Info.FHandle;
    }

    // Where the node's copy is now: a rename may have moved it since the last round.
    std::string relative;
    if (!OpenCopyRelative(Path, Info, relative)) throw fskit::Error(fskit::kErrorAccessDenied, "not a cache name");
    struct stat st {};
    bool exists = false;
    // A reader opens the copy at once: the open tells whether there is one, and its handle
    // is the one read (a look and then an open cost twice the calls for every file). A
    // writer looks first: it takes the copy under the cache place lock below.
    TOwnedFd opened;
    if (!Create) {
      int fd = cache.Open(relative, O_RDWR);
      if (fd < 0 && errno == EACCES) fd = cache.Open(relative, O_RDONLY);
      opened.Reset(fd);
      if (fd >= 0) {
        exists = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (!exists) opened.Reset();
      } else if (errno != ENOENT && errno != ENOTDIR) {
        // Not a missing copy: the look decides, and the open below reports why it fails.
        exists = cache.Stat(relative, st) && S_ISREG(st.st_mode);
      }
    } else {
      exists = cache.Stat(relative, st) && S_ISREG(st.st_mode);
    }
    // Whether the copy holds work not on the server: asked only where it decides something
    // (a download, or a writer's copy that might be fetched again), not for a current copy.
    const bool mayDownload = Whole || !Create;  // Create without Whole (a cut to nothing) takes the copy as it is
    const bool stale =
        downloading || CopyIsOutOfDate(DateTimeToUnix(written), size, failed, exists, st.st_mtime, st.st_size);
    const bool changed = !id.empty() && ((mayDownload && stale) || (Create && Whole)) &&
                         ((exists && IsCacheFileChanged(cache.FullPath(relative))) || HasModifiedContext(node.get()));
    const bool needed = mayDownload && !id.empty() && !changed && stale;
    if (needed) {
      opened.Reset();  // the copy the download replaces
      // The kernel reads again after a failed read: while the server is silent a download
      // that failed is not tried again for it, the read fails at once.
      if (!downloading && failed && ServerReachability().Silent())
        throw fskit::Error(fskit::kErrorReadFault, "the server does not answer");
      // A download seen running may have ended since: then the copy is in place, and
      // the next round takes it instead of downloading the whole file again.
      auto download = StartOrJoinDownload(node, relative, /*JoinOnly=*/downloading);
      if (!download) continue;
      const std::int64_t need = Position + static_cast<std::int64_t>(Size);
      std::unique_lock lock(download->Lock);
      std::int64_t last = download->CompletedNow();
      auto lastProgress = std::chrono::steady_clock::now();
      while (!download->Done && !download->Cancelled && (Whole || download->CompletedNow() < need)) {
        download->Changed.wait_for(lock, kDownloadPoll);
        const std::int64_t now = download->CompletedNow();
        if (now != last) {
          last = now;
          lastProgress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastProgress > kStalledDownload) {
          LogLine(Path + " - the download brought nothing for 120 seconds", "download.timeout", true);
          throw fskit::Error(fskit::kErrorReadFault, "the download stalled");
        }
        if (ProgramEnding()) throw fskit::Error(fskit::kErrorReadFault, "the program ends");
      }
      if (!download->Done && !download->Cancelled) {
        // The bytes asked for are in the part file already.
        lock.unlock();
        {
          std::lock_guard info(Info.FLock);
          if (Info.FPartHandle >= 0 && Info.FPartName == download->PartRelative) return Info.FPartHandle;
          const int fd = cache.Open(download->PartRelative, O_RDONLY);
          if (fd >= 0) {
            Info.Keep(fd);
            Info.FPartName = download->PartRelative;
            Info.FPartHandle = fd;
            return fd;
          }
        }
        // The part file went: the download is ending, renamed into place or failed.
        // Its outcome decides; a new round before it would find the download still
        // running and go round again without waiting.
        lock.lock();
        download->Changed.wait(lock, [&] { return download->Done || download->Cancelled; });
      }
      if (download->Cancelled && !download->Done) throw fskit::Error(fskit::kErrorReadFault, "the drive stops");
      if (download->Failed) {
        LogLine(Path + " - the download failed", "download.error", true);
        throw fskit::Error(fskit::kErrorReadFault, "the download failed");
      }
      continue;  // the copy is in place: take it
    }
    if (!exists && !Create) {
      if (FFileSystem) FFileSystem->reset_timeout(kFailureTimeout);
      throw fskit::Error(fskit::kErrorFileNotFound, "no cached copy");
    }

    // A writer takes the copy and marks it in one step against a finishing download's
    // rename: the copy it writes is the one that stays.
    std::unique_lock<TCachePlaceLock> place;
    if (Create) {
      place = std::unique_lock(CachePlaceLock());
      st = {};
      exists = cache.Stat(relative, st) && S_ISREG(st.st_mode);
    }
    std::lock_guard lock(Info.FLock);
    if (Info.FDetached) continue;
    if (Create && Whole && !changed && !id.empty()) {
      // The copy the write goes into went meanwhile (Clear, the clean-up): its content
      // comes from the server again, never an empty file in its place.
      if (!exists) continue;
      // A download that started meanwhile brings the content this write goes into.
      std::lock_guard tree(FTreeLock);
      if (node->Downloading) continue;
    }
    if (opened.Get() >= 0 && (Info.FHandle < 0 || Info.FHandleDevice != st.st_dev || Info.FHandleInode != st.st_ino)) {
      Info.TakeHandle(opened.Take(), &st);
    } else if (!exists || Info.FHandle < 0 || Info.FHandleDevice != st.st_dev || Info.FHandleInode != st.st_ino) {
      int fd;
      if (!exists) {
        fd = cache.MakeParentFolders(relative) ? cache.Open(relative, O_RDWR | O_CREAT, 0600) : -1;
      } else {
        fd = cache.Open(relative, O_RDWR);
        if (fd < 0 && errno == EACCES) fd = cache.Open(relative, O_RDONLY);
      }
      if (fd < 0) {
        if (errno == ENOENT) continue;  // replaced meanwhile
        if (errno == EPERM && !cache.HasMarker()) LogLine(Path + " - " + NotTheCacheText(cache.Root()), "cache.error", true);
        throw fskit::Error(fskit::windows_error_from_errno(errno), "the cached copy cannot be opened");
      }
      Info.TakeHandle(fd);
    }
    if (Create && !Info.FChangedMarked) {
      MarkCacheFileChanged(Info.FHandle, cache.FullPath(relative));
      Info.FChangedMarked = true;
    }
    {
      std::lock_guard tree(FTreeLock);
      Info.FValidTime = node->LastWriteTime();
      Info.FValidSize = node->Size();
    }
    return Info.FHandle;
  }
  throw fskit::Error(fskit::kErrorReadFault, "the cached copy keeps changing");
}

// ---- handlers ----------------------------------------------------------------------------------

void TDrive::open_file(const std::string& path, std::uint32_t desired_access, fskit::Context& file) {
  if (FFileSystem) FFileSystem->reset_timeout(kOpenTimeout);
  auto existing = OpenInfoOf(file);
  TCloudFilePtr node;
  bool inTree;
  {
    std::lock_guard tree(FTreeLock);
    if (existing) node = existing->FCloudFile;
    else if (!FindCloudFile(path, node)) throw fskit::Error(fskit::kErrorFileNotFound);
    inTree = node->Parent() || node == FRootFolder;
  }
  // An open of a document checks it with the server as its look-up does: the kernel may
  // have taken the name from a listing without looking it up.
  RecheckDocument(node);
  {
    std::lock_guard tree(FTreeLock);
    // The re-check's listing found the document gone from the server. This holds also for
    // an open that joins a handle still open (or one whose release the kernel has not sent
    // yet): that handle keeps its copy, a new open by the name has nothing to reach.
    if (inTree && !node->Parent() && node != FRootFolder) throw fskit::Error(fskit::kErrorFileNotFound);
  }
  NoteSpelling(path);

  // An encrypted file needs its password before its content can be read.
  bool ask = false;
  std::string id, name;
  {
    std::lock_guard tree(FTreeLock);
    if (!node->Id().empty() && node->IsEncrypted() && (desired_access & fskit::kAccessReadData)) {
      if (node->Password().empty()) node->SetPassword(LockSession()->SessionFilePassword);
      if (node->Password().empty() && SecondsBetween(TarvikClock()->Now(), node->PasswordAsked()) > kPasswordAskSeconds) {
        ask = true;
        id = node->Id();
        name = node->Name();
      }
    }
  }
  if (ask) {
    std::string password;
    AskFilePasswordNonModal(id, name, password);
    std::lock_guard tree(FTreeLock);
    node->SetPassword(password);
    node->SetPasswordAsked(TarvikClock()->Now());
  }

  {
    std::lock_guard tree(FTreeLock);
    if (!node->Id().empty() && node->IsEncrypted() && (desired_access & fskit::kAccessReadData) &&
        node->Password().empty())
      throw fskit::Error(fskit::kErrorAccessDenied, "no file password");
    constexpr std::uint32_t kDeleteChild = 0x40;
    if (node->IsFolder() && node->IsReadOnly() &&
        (desired_access & (fskit::kAccessWriteData | fskit::kAccessAppendData | kDeleteChild)))
      throw fskit::Error(fskit::kErrorAccessDenied);
    TCloudFilePtr parent;
    if (FindParentFolder(path, parent) && parent != node && parent->IsReadOnly()) {
      if (desired_access & fskit::kAccessDelete) throw fskit::Error(fskit::kErrorAccessDenied);
      if (!node->IsFolder() && (desired_access & (fskit::kAccessWriteData | fskit::kAccessAppendData)))
        throw fskit::Error(fskit::kErrorAccessDenied);
    }
  }
  if (node->IsFolder()) return;
  if (existing) {
    existing->Acquire();
    return;
  }
  auto info = std::make_shared<TOpenInfo>(node, desired_access);
  {
    std::lock_guard lock(FContent->Lock);
    FContent->OpenInfos[node.get()].push_back(info);
  }
  file = info;
}

void TDrive::close_file(const std::string& path, fskit::Context& file) {
  auto info = OpenInfoOf(file);
  if (!info) return;
  const std::string process = GetOriginatorProcess();
  const bool last = info->FCounter.load() <= 1;
  const bool modified = info->FModified;
  TCloudFilePtr handOver;  // handed over below, after a last close closed the descriptors
  std::string handOverCopy, handOverParent;
  if (info->FCloudFile && (last || (modified && IsImmediateUploadProgram(process)))) {
    try {
      bool detached;
      {
        std::lock_guard lock(info->FLock);
        detached = info->FDetached;
      }
      std::string relative, removedPath;
      if (last) {
        std::lock_guard tree(FTreeLock);
        removedPath = info->FRemovedPath;
      }
      if (!removedPath.empty()) {
        HandOverRemovedCopy(removedPath, *info, process);
      } else if (!detached && OpenCopyRelative(path, *info, relative)) {
        const TCacheFolder cache = Cache();
        const std::string copy = cache.FullPath(relative);
        TCloudFilePtr node = info->FCloudFile;
        // The copy is looked at only where it decides something below: a read of a
        // document the server has closes without it.
        bool wanted;
        {
          std::lock_guard tree(FTreeLock);
          wanted = modified || node->Id().empty() || node->Size() == 0;
        }
        struct stat st {};
        const bool exists = wanted && cache.Stat(relative, st) && S_ISREG(st.st_mode);
        bool upload = false;
        std::string parentId, shown = path;
        bool inTree;
        {
          std::lock_guard tree(FTreeLock);
          inTree = InTree(*node);
        }
        if (!inTree) {
          // Its node left the tree (deleted, replaced): nothing names a place to upload to.
          if (modified) LogLine(path + " - closed after its file left the drive; nothing to hand over", "queue");
        } else {
          std::lock_guard tree(FTreeLock);
          shown = node->FullName();
          if (node->Size() == 0 && exists && st.st_size > 0) node->SetSize(st.st_size);
          if (modified) {
            upload = !IsUploadExcluded(*node, relative);
          } else if (node->Id().empty() && exists && st.st_size == 0) {
            // A new file that is empty at its last close is a file too ("touch",
            // "__init__.py"): the server must hold it as the drive shows it.
            upload = last && !IsUploadExcluded(*node, relative);
          }
          if (upload && ((node->FileAttributes() & FILE_ATTRIBUTE_TEMPORARY) || !exists)) upload = false;
          if (auto parent = node->Parent()) parentId = parent->Id();
        }
        if (upload) {
          info->FModified = false;
          const std::string lower = [&] {
            std::string t = shown;
            for (char& c : t)
              if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return t;
          }();
          const auto cut = shown.find_last_of('\\');
          const std::string fileName = cut == std::string::npos ? shown : shown.substr(cut + 1);
          const bool excelTemporary = (fileName.find('.') == std::string::npos && process == "excel.exe") ||
                                      (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".tmp") == 0 &&
                                       lower.find(".xls") != std::string::npos);
          if (!excelTemporary) {
            handOver = node;
            handOverCopy = copy;
            handOverParent = parentId;
          }
        }
      }
    } catch (...) {
      // The close itself never fails.
    }
  }
  if (last) {
    // The upload program waits while a file is open for writing anywhere: at the last
    // close the copy's descriptors close before it hears of the file, not after.
    std::lock_guard lock(info->FLock);
    info->CloseDescriptors();
  }
  if (handOver) {
    try {
      QueueUpload(handOverCopy, handOver, handOverParent, process);
    } catch (...) {
    }
  }
  if (info->Release()) {
    ForgetOpenInfo(*info);
    file = nullptr;
  }
}

void TDrive::HandOverRemovedCopy(const std::string& RemovedPath, TOpenInfo& Info, const std::string& Process) {
  std::string relative;
  if (!GetCacheRelativeName(RemovedPath, relative)) return;
  const TCacheFolder cache = Cache();
  const std::string full = cache.FullPath(relative);
  struct stat st {};
  if (!cache.Stat(relative, st) || !S_ISREG(st.st_mode) || !IsCacheFileChanged(full)) return;
  {
    // Only the copy this file served: a copy made at the name since is another file's.
    std::lock_guard lock(Info.FLock);
    if (Info.FHandle < 0 || Info.FHandleDevice != st.st_dev || Info.FHandleInode != st.st_ino) return;
  }
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= RemovedPath.size();) {
    const auto cut = std::min(RemovedPath.find('\\', start), RemovedPath.size());
    if (cut > start) names.push_back(RemovedPath.substr(start, cut - start));
    start = cut + 1;
  }
  // The file as the next start would find it: the node the name has now, or a new one.
  auto copy = ChangedCopyOf(full, names);
  if (!copy) return;
  std::string shown;
  {
    // It shows what the copy holds now: writes through this file came after the listing.
    std::lock_guard tree(FTreeLock);
    if (InTree(*copy->Node)) {
      copy->Node->SetSize(st.st_size);
      copy->Node->SetAllocationSize(st.st_size);
      copy->Node->SetLastWriteTime(UnixToDateTime(st.st_mtime));
      shown = copy->Node->FullName();
    }
  }
  if (!shown.empty()) NotifyChange(shown, fskit::ChangeAction::Modified);
  LogLine(RemovedPath + " - gone from the server with changes not uploaded; sent again", "queue");
  QueueUpload(copy->CopyPath, copy->Node, copy->ParentId, Process);
}

bool TDrive::file_detached(const std::string&, fskit::Context& file) {
  auto info = OpenInfoOf(file);
  if (!info) return false;
  std::lock_guard lock(info->FLock);
  info->FDetached = true;
  return info->FHandle >= 0;
}

std::optional<fskit::FdRange> TDrive::read_file_fd(const std::string& path, const fskit::Context& file,
                                                    std::int64_t position, std::size_t size) {
  auto info = OpenInfoOf(file);
  if (!info || !info->FCloudFile) return fskit::FdRange{};
  if (info->FCloudFile->IsFolder()) return fskit::FdRange{};
  if (FFileSystem) FFileSystem->reset_timeout(0);
  const int fd = CopyHandle(path, *info, position, size, false, false);
  return fskit::FdRange{fd, position, size};
}

std::size_t TDrive::read_file(const std::string& path, const fskit::Context& file, std::int64_t position,
                              std::span<char> buffer) {
  auto info = OpenInfoOf(file);
  if (!info || !info->FCloudFile || info->FCloudFile->IsFolder()) return 0;
  const int fd = CopyHandle(path, *info, position, buffer.size(), false, false);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), position);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR && errno != EAGAIN) break;
  }
  LogLine(path + " - " + SystemErrorText(errno), "read.error", true);
  throw fskit::Error(fskit::kErrorReadFault, "the cached copy cannot be read");
}

std::size_t TDrive::write_file(const std::string& path, const fskit::Context& file, std::int64_t position,
                               std::span<const char> data) {
  auto info = OpenInfoOf(file);
  if (!info || !info->FCloudFile) return 0;
  {
    std::lock_guard tree(FTreeLock);
    if (info->FCloudFile->FileAttributes() & fskit::kAttributeReadOnly) throw fskit::Error(fskit::kErrorAccessDenied);
  }
  if (FFileSystem) FFileSystem->reset_timeout(0);
  // A file not cached yet is downloaded whole first: the bytes around the write are the
  // remote content, never zeros.
  const int fd = CopyHandle(path, *info, 0, 0, true, true);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, position + std::int64_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fskit::Error(fskit::windows_error_from_errno(errno), "the cached copy cannot be written");
    }
    done += std::size_t(n);
  }
  std::lock_guard lock(info->FLock);
  if (!info->FChangedMarked && !info->FDetached) {
    std::string relative;
    MarkCacheFileChanged(fd, OpenCopyRelative(path, *info, relative) ? Cache().FullPath(relative) : std::string());
    info->FChangedMarked = true;
  }
  info->FModified = true;
  if (!info->FDetached) {
    std::lock_guard tree(FTreeLock);
    TCloudFile& node = *info->FCloudFile;
    node.SetSize(std::max(node.Size(), position + std::int64_t(done)));
    if (node.AllocationSize() < node.Size()) node.SetAllocationSize(node.Size());
    node.SetLastWriteTime(WholeSecond(NowUTC()));
    info->FValidTime = node.LastWriteTime();
    info->FValidSize = node.Size();
  }
  NotifyOtherSpellings(path);
  return done;
}

void TDrive::set_end_of_file(const std::string& path, const fskit::Context& file, std::int64_t size) {
  auto info = OpenInfoOf(file);
  if (!info || !info->FCloudFile || info->FCloudFile->IsFolder()) return;
  std::int64_t before;
  {
    std::lock_guard tree(FTreeLock);
    before = info->FCloudFile->Size();
  }
  // Cut to nothing needs no download; any other size keeps remote bytes.
  const int fd = CopyHandle(path, *info, 0, 0, size != 0, true);
  if (::ftruncate(fd, size) != 0)
    throw fskit::Error(fskit::windows_error_from_errno(errno), "the cached copy cannot be cut");
  std::lock_guard lock(info->FLock);
  if (!info->FChangedMarked && !info->FDetached) {
    std::string relative;
    MarkCacheFileChanged(fd, OpenCopyRelative(path, *info, relative) ? Cache().FullPath(relative) : std::string());
    info->FChangedMarked = true;
  }
  if (size != before) info->FModified = true;
  if (!info->FDetached) {
    std::lock_guard tree(FTreeLock);
    TCloudFile& node = *info->FCloudFile;
    node.SetSize(size);
    if (size != before) node.SetLastWriteTime(WholeSecond(NowUTC()));
    info->FValidTime = node.LastWriteTime();
    info->FValidSize = node.Size();
  }
  NotifyOtherSpellings(path);
}

void TDrive::set_allocation_size(const std::string&, const fskit::Context& file, std::int64_t size) {
  auto info = OpenInfoOf(file);
  if (!info || !info->FCloudFile) return;
  std::lock_guard tree(FTreeLock);
  info->FCloudFile->SetAllocationSize(size);
}
