// The hand-off of changed files to the upload program Velmo.Drive.Uploader.
//
// A drive that hands over (TUploadDrive) turns each closed, changed file into an upload
// request and gives it to the program's one TUploadHandoff, which delivers the requests
// in order on a thread of its own: it finds the upload window (starting the upload
// program when it is missing) and sends the request as copy-data. The file-system
// handler that closed the file never waits for the upload program.
//
// Nothing is lost on the way. A cached copy carries its "changed" mark from its first
// write (drive_cache.h) until the upload program has reported the upload of every request
// it took for the copy and no open file on the drive has written to it since: the mark
// keeps a download from replacing the copy and the clean-up from deleting it. A request
// that was refused (an answer other than 1) or could not be delivered stays queued and
// is tried again. An upload program that ends (killed, crashed) while requests it took are
// not reported is started again within RetryInterval. A program that ends, or is
// killed, before the hand-off leaves the mark on the copy, and the next start hands every
// marked copy over (HandOverChangedCopies).
//
// Files that an editor keeps open (kTempCopyPrograms) are handed over as a copy in the
// private temporary folder, which the upload program deletes once uploaded.
#pragma once

#include "client/drive_messages.h"
#include "drive/drive.h"
#include "platform/messages.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class TUploadDrive;

class TUploadHandoff {
 public:
  struct TOptions {
    // "HideUploadWindow": requests go as "Velmo.FileMessage.NoWindow" and a missing
    // upload program is started hidden. Read at each delivery.
    std::function<bool()> HideUploadWindow;
    // The drive's window, sent as wParam.
    std::function<platform::messages::WindowHandle()> DriveWindow;
    // Shows the text in a message box without waiting for it.
    std::function<void(const std::string& Text)> ShowError;
    // Log lines ("queue", "queue.error"), when logging is on.
    std::function<void(const std::string& Text, const std::string& Tag)> Log;
    // Finding and starting the upload program (uploader_launch.h by default).
    std::function<platform::messages::WindowHandle()> FindUploader;
    std::function<bool(bool Visible)> StartUploader;
    // False while the upload program was asked to close (it is then not started again
    // for requests it took; a new request starts it). Default: !UploaderCloseRequested().
    std::function<bool()> UploaderWanted;
    // The pause before a failed delivery is tried again, and between the checks that the
    // upload program still runs while requests it took are not reported.
    std::chrono::milliseconds RetryInterval{std::chrono::seconds(10)};
    std::chrono::milliseconds SendTimeout = kDriveMessageTimeout;
  };

  // One request on its way, and what its acceptance clears.
  struct TItem {
    TUploadRequest Request;
    std::string ChangedCopy;  // the cached copy whose mark goes once taken ("" none)
    TUploadDrive* Drive = nullptr;
    TCloudFilePtr Node;
  };

  explicit TUploadHandoff(TOptions Options);
  ~TUploadHandoff();  // Stop()
  TUploadHandoff(const TUploadHandoff&) = delete;
  TUploadHandoff& operator=(const TUploadHandoff&) = delete;

  // Queues a request (any thread). A request for a local file already waiting replaces
  // that one in its place.
  void Queue(TItem Item);
  // Hands over the changed copies of the drives (a former run's work) on the delivery
  // thread, before the requests queued after this call.
  void HandOverChangedCopies(std::vector<TUploadDrive*> Drives);
  // Ends the delivery thread; what is still queued stays marked on disk for the next start.
  void Stop();

  // The upload program reported the upload of Copy's drive path: once every request it
  // took for the copy is reported, and nothing newer waits or writes, the copy loses its
  // "changed" mark (until then a restart hands it over again and no download replaces it).
  void Reported(TUploadDrive* Drive, const TCloudFilePtr& Node, const std::string& Copy);

  // A drive stops handing over (its destructor): no later acceptance reaches it.
  void Forget(TUploadDrive* Drive);

  // The cache folder changes from OldRoot to NewRoot while no drive is mounted: the changed
  // copies the upload program has not taken move along (MoveChangedCopies) and their
  // waiting requests go, so that the next scan of the drives hands them over from their
  // new place. Copies the upload program took stay where its requests name them.
  void MoveCache(const std::string& OldRoot, const std::string& NewRoot, bool Logging);

  // Requests not yet taken by the upload program.
  std::size_t Pending();
  // Waits until nothing is pending or being delivered; false on time-out (tests).
  bool WaitIdle(std::chrono::milliseconds Timeout);
  // Deliveries the upload program took.
  std::size_t Delivered() const;

 private:
  struct TJob {
    std::vector<TUploadDrive*> Recover;  // when not empty: a scan of changed copies
    TItem Item;
  };
  void Run();
  // One delivery attempt: 1 = taken, 0 = refused or not reached.
  bool Deliver(const TItem& Item);
  // Starts the upload program when it is gone while requests it took are not reported
  // (it was killed or crashed): it finishes them from its saved queue. Without FLock.
  void KeepUploaderRunning();
  // A request that was counted as outstanding was not taken after all.
  void Refused(const TItem& Item);
  void Log(const std::string& Text, const std::string& Tag) const;

  friend class TUploadDrive;

  TOptions FOptions;
  mutable std::mutex FLock;  // guards everything below; taken alone (the drive's locks inside it)
  std::condition_variable FWake;
  std::deque<TJob> FJobs;
  std::set<TUploadDrive*> FDrives;
  TUploadDrive* FCurrentDrive = nullptr;  // the drive the delivery thread scans
  std::map<std::string, int> FOutstanding;  // requests sent or taken and not reported, by copy
  bool FBusy = false;
  bool FStopping = false;
  bool FLaunchFailed = false;  // the error box was shown for this run of failures
  std::size_t FDelivered = 0;
  std::thread FThread;
};

// The program's hand-off (made on first use with the uploader_launch.h functions; the
// settings window fills in the rest of its options at start).
std::shared_ptr<TUploadHandoff> ProgramUploadHandoff();
void SetProgramUploadHandoff(std::shared_ptr<TUploadHandoff> Handoff);

// A drive whose closed, changed files go to the upload program.
class TUploadDrive : public TDrive {
 public:
  TUploadDrive(const std::string& ADriveLetter, const std::string& ADriveLabel, const std::string& ADriveFolder,
               std::shared_ptr<TUploadHandoff> Handoff = ProgramUploadHandoff(),
               std::shared_ptr<const TDriveOptions> Options = nullptr);
  ~TUploadDrive() override;

  TUploadHandoff& Handoff() const { return *FHandoff; }
  // An upload report (FullName drive-relative): the node takes the item's values and the
  // hand-off learns that the copy's content reached the server.
  void UploadReported(const TItemInfo& Item);

 protected:
  void QueueUpload(const std::string& LocalName, const TCloudFilePtr& Node, const std::string& ParentId,
                   const std::string& ProcessName) override;

 private:
  std::shared_ptr<TUploadHandoff> FHandoff;
};

// A copy of File for an editor that keeps it open: in the private temporary folder
// (TempFolder, mode 0700, ours) as the name without its extension + "_" + Now as local
// "yymmddhhnnss" + the extension, made with O_EXCL|O_NOFOLLOW and renamed into place (a
// copy of the same second is replaced). Empty when the copy could not be made.
std::string MakeTemporaryCopy(const std::string& File, std::time_t Now);

// The name of a temporary copy: Budget.xlsx at 2024-01-31 09:30:15 gives
// Budget_240131093015.xlsx.
std::string TemporaryCopyName(const std::string& FileName, std::time_t Now);
