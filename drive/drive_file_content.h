// File content through the local cache: the context of an open file (TOpenInfo), the
// downloads that fill cached copies, and the drive's bookkeeping of both.
//
// A file's context holds one descriptor of its cached copy once it reads or writes it;
// reads are answered from that descriptor (the kit splices the bytes), writes go into
// it. Downloads write into a part file beside the copy and rename it into place when
// complete, so a copy is always whole: readers that need bytes of a running download
// read them from the part file as they arrive, and a failed download leaves no copy.
// A context keeps every descriptor it was given until its last close, so a descriptor
// handed to the kit is never closed under a running read; and after its name went to
// another item (an editor's safe-save) or was deleted, a context serves its own copy
// through its descriptor alone.
//
// Lock order: CachePlaceLock() (drive_cache.h), then TOpenInfo::FLock, then TDrive::FTreeLock,
// then TFileContentState::Lock, then TDownload::Lock. No lock is held while waiting for a download or the server.
#pragma once

#include "drive/cloud_file.h"
#include "client/client_workers.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

class TTarvik;

class TOpenInfo {
 public:
  TOpenInfo(TCloudFilePtr ACloudFile, std::uint32_t ADesiredAccess);
  ~TOpenInfo();  // closes every descriptor
  TOpenInfo(const TOpenInfo&) = delete;
  TOpenInfo& operator=(const TOpenInfo&) = delete;

  void Acquire() { ++FCounter; }
  // One handle less; true when that was the last (its descriptor is then closed).
  bool Release();

  const TCloudFilePtr FCloudFile;
  std::atomic<int> FCounter{1};
  std::atomic<bool> FModified{false};
  // Guarded by TDrive::FTreeLock: the drive path a listing took the node out of while the
  // file was open ("" when none did): its last close hands over what it holds unsent.
  std::string FRemovedPath;

  // Guards everything below. Taken before FTreeLock.
  std::mutex FLock;
  int FHandle = -1;           // the copy, read and write (or read only)
  dev_t FHandleDevice = 0;
  ino_t FHandleInode = 0;
  bool FChangedMarked = false;  // FHandle's copy carries the "changed" mark
  // The node's write time and size when FHandle was last found current.
  TDateTime FValidTime = -1;
  std::int64_t FValidSize = -1;
  bool FDetached = false;  // the name went elsewhere: FHandle alone serves
  // Earlier descriptors, closed with the context, with the file each was registered as
  // open for (device 0: not registered).
  struct TRetired {
    int Fd;
    dev_t Device;
    ino_t Inode;
  };
  std::vector<TRetired> FRetired;
  // The part file of the running download, while reads are served from it.
  std::string FPartName;
  int FPartHandle = -1;  // also in FRetired

  // Makes Fd the context's copy (the former one retires); registers it as open. St, when
  // given, is what fstat said of Fd already.
  void TakeHandle(int Fd, const struct stat* St = nullptr);
  // Keeps Fd open until the context ends (a part file handed to the kit).
  void Keep(int Fd);
  // Closes every descriptor (the context's last close, or its end).
  void CloseDescriptors();
};

// One running download of a node's content.
struct TDownload {
  TCloudFilePtr Node;
  std::string Relative;      // the copy, relative to the cache root
  std::string PartRelative;  // where the bytes arrive
  std::int64_t Completed = 0;  // advanced by the client (atomic accesses only)
  std::int64_t CompletedNow() const;

  std::mutex Lock;  // guards the three below
  std::condition_variable Changed;
  bool Done = false;
  bool Failed = false;
  bool Cancelled = false;
};

// A copy's place is guarded by CachePlaceLock() (drive_cache.h), taken first of all: a
// finished download finds where its node is, checks the copy's "changed" mark and renames
// its part file over the copy under it; a writer opens and marks the copy under it; a
// rename, move or reported name changes a node together with its copy under it; Clear and
// the clean-up check and delete under it as well. So a download never replaces a copy that
// a writer holds, nor puts one where its node no longer is.
struct TFileContentState {
  // Guards everything below. Taken inside FTreeLock, never the other way.
  std::mutex Lock;
  std::condition_variable Idle;
  std::unordered_map<const TCloudFile*, std::shared_ptr<TDownload>> Downloads;
  std::unordered_map<const TCloudFile*, std::vector<std::weak_ptr<TOpenInfo>>> OpenInfos;
  std::vector<TTarvik*> Clients;  // the running downloads' clients, for Stop
  bool Stopping = false;
  int Running = 0;  // downloads started and not ended (queued ones too)
  // Runs the downloads. Its own lock is taken with none of the above held.
  TClientWorkers Workers;
};

// Whether a cached copy written at CopyTime (UTC, whole seconds) with CopySize must be
// downloaded again for a node written at NodeTime with NodeSize.
bool CopyIsOutOfDate(std::time_t NodeTime, std::int64_t NodeSize, bool DownloadFailed, bool CopyExists,
                     std::time_t CopyTime, std::int64_t CopySize);
