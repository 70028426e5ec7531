// The hand-off of changed files to the upload program Velmo.Drive.Uploader.
//
// A drive that hands over (TUploadDrive) turns each closed, changed file into an upload
// request and gives it to the program's one TUploadHandoff, which delivers the requests
// in order on a thread of its own: it finds the upload window (starting the upload
// program when it is missing) and sends the request as copy-data. The file-system
// handler that closed the file never waits for the upload program.
//
// One record of each save. Every request the drive queues carries a save number that
// grows with every save (TUploadRequest::Save); the upload program names the newest save
// behind each upload, and every request it took ends in one report, uploaded or not
// (TUploadOutcome), which it sends until the drive takes it. Per cached copy the hand-off
// keeps the newest save queued, taken, ended and uploaded in the ledger of saves
// (upload_ledger.h, which also says where each fact of a save lives): the copy carries its "changed" mark (drive_cache.h)
// from its first write until an upload of its newest save is reported and no open file on
// the drive has written to it since. The mark keeps a download from replacing the copy
// and the clean-up from deleting it; a program that ends, or is killed, before that
// leaves the mark, and the next start hands every marked copy over
// (HandOverChangedCopies). A request that was refused (an answer other than 1) or could
// not be delivered stays queued and is tried again. An upload program that ends (killed,
// crashed) while requests it took have not ended is started again within RetryInterval,
// unless the user closed it (until the next request).
//
// A rename, move or delete of an item first holds its copies' requests (Hold): waiting
// ones stay back, and the upload program gives back what it took, stopping a transfer on
// its way; only an upload whose completion went out is waited for (at most HoldWait).
// Afterwards the requests go again for the item's new place, or are dropped with the
// deleted item; an upload that outlived the wait of a delete (or whose withdrawal was not
// answered) is followed by the delete of what it stored, when its report names a save
// of the deleted file.
//
// Files that an editor keeps open (kTempCopyPrograms) are handed over as temporary
// copies (temporary_copies.h). Server calls that reports ask for run on the drive's
// worker (server_call_worker.h).
#pragma once

#include "client/drive_messages.h"
#include "drive/drive.h"
#include "drive/server_call_worker.h"
#include "drive/temporary_copies.h"
#include "drive/upload_job_queue.h"
#include "drive/upload_ledger.h"
#include "platform/messages.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // The longest wait of a rename, move or delete for an upload of the item whose
    // completion went out (the stall limit of a server call); any other is taken back.
    std::chrono::milliseconds HoldWait{std::chrono::seconds(60)};
  };

  // One request on its way, and what its acceptance clears.
  struct TItem {
    TUploadRequest Request;
    std::string ChangedCopy;  // the cached copy whose mark goes once uploaded ("" none)
    TUploadDrive* Drive = nullptr;
    TCloudFilePtr Node;
  };

  // What the drive knows of the saves of one cached copy: its ledger entry
  // (upload_ledger.h), and the requests queued while a rename or delete holds it.
  struct TSaveRecord : upload_ledger::TEntry {
    std::vector<TItem> Parked;
    // Reports that more follows (an upload stored a new item): a withdrawal that waited
    // for one asks again.
    std::uint64_t MoreReports = 0;
  };

  // The copies a rename, move or delete holds, as Hold found them.
  struct THeldCopy {
    std::string Copy;
    bool Unsent = false;  // a save of it is not uploaded yet
    bool Running = false;  // an upload of it outlived the wait
    // Moved while that upload ran and the item had no id: the upload stores a new item at
    // the old place, which goes once reported (the new place uploads its own).
    bool Stray = false;
  };

  explicit TUploadHandoff(TOptions Options);
  ~TUploadHandoff();  // Stop()
  TUploadHandoff(const TUploadHandoff&) = delete;
  TUploadHandoff& operator=(const TUploadHandoff&) = delete;

  // Queues a request (any thread) under the next save number. A request for a local
  // file already waiting replaces that one in its place.
  void Queue(TItem Item);
  // Hands over the changed copies of the drives (a former run's work) on the delivery
  // thread, before the requests queued after this call.
  void HandOverChangedCopies(std::vector<TUploadDrive*> Drives);
  // Ends the delivery thread; what is still queued stays marked on disk for the next start.
  void Stop();

  // The upload program reported how the requests for Copy's drive path ended. Once an
  // upload of the copy's newest save is reported and nothing newer waits or writes, the
  // copy loses its "changed" mark (until then a restart hands it over again and no
  // download replaces it). True when the item the upload stored must be deleted (the
  // drive deleted it while the upload ran). A report of an upload that more follows
  // (TUploadOutcome::More) only names the item: nothing ends and the mark stays.
  bool Reported(TUploadDrive* Drive, const TCloudFilePtr& Node, const std::string& Copy,
                const TUploadOutcome& Outcome, const std::string& ItemId = {});
  // Then, once the drive took the report's values, the requests it names count as ended:
  // a rename, move or delete that waits for them goes on.
  void Settle(const std::string& Copy, const TUploadOutcome& Outcome);

  // Holds the requests of Copy, or with Below of every copy below the folder Copy, for a
  // rename, move or delete (any thread but the main one, which delivers the reports):
  // waiting requests stay back, the upload program gives back those it has not started,
  // and a running upload is waited for (at most HoldWait).
  std::vector<THeldCopy> Hold(const std::string& Copy, bool Below);
  // How a hold ends: PutBack (the change failed) lets the held requests go again as they
  // were; Moved drops them (the caller queues the item anew at its new place; a Stray
  // upload's item is deleted once reported); Deleted drops them, and an upload that still
  // runs is followed by a delete of what it stored.
  enum class THoldEnd { PutBack, Moved, Deleted };
  // Returns the items to delete now: those a Running upload of a deleted or Stray copy
  // stored, when its report came before the release (else its report deletes them).
  std::vector<std::string> Release(const std::vector<THeldCopy>& Held, THoldEnd End);

  // The user closed the upload program: it is not started again until the next request.
  void UploaderClosedByUser();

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
  // Copies with requests the upload program took and has not ended (tests).
  std::size_t Outstanding() const;
  // The record of a copy, if any (tests).
  std::optional<TSaveRecord> RecordOf(const std::string& Copy) const;

 private:
  struct TJob {
    std::vector<TUploadDrive*> Recover;  // when not empty: a scan of changed copies
    TItem Item;
  };
  void Run();
  // One delivery attempt: 1 = taken, 0 = refused or not reached.
  bool Deliver(const TItem& Item);
  // Asks the upload program to give back LocalName: kWithdrawn, kWithdrawRunning, or 0.
  int Withdraw(const std::string& LocalName);
  // Starts the upload program when it is gone while requests it took are not reported
  // (it was killed or crashed): it finishes them from its saved queue. Without FLock.
  void KeepUploaderRunning();
  void Log(const std::string& Text, const std::string& Tag) const;
  // Under FLock: the key of an item's record, the save number for a new request, whether
  // requests the upload program took have not ended, whether a job waits for Key, and
  // the record dropped once nothing of it is left.
  static std::string KeyOf(const TItem& Item);
  static upload_ledger::TReport ReportOf(const TUploadOutcome& Outcome, const std::string& ItemId = {});
  void AddJob(TItem Item, bool Front);
  bool AnyOutstanding() const;
  // Whether a request for Key is queued, or on its way carrying a newer save than Save
  // (0: any save); such a request's upload, not a report of Save, settles the copy.
  bool Waiting(const std::string& Key, std::uint64_t Save = 0) const;
  void DropIfSettled(const std::string& Key);

  friend class TUploadDrive;

  TOptions FOptions;
  mutable std::mutex FLock;  // guards everything below; taken alone (the drive's locks inside it)
  std::condition_variable FWake;
  TUploadJobQueue<TJob> FJobs;
  std::set<TUploadDrive*> FDrives;
  TUploadDrive* FCurrentDrive = nullptr;  // the drive the delivery thread scans
  std::map<std::string, TSaveRecord> FRecords;  // by cached copy
  std::uint64_t FLastSave = 0;   // the last save number given
  std::string FDelivering;       // key of the request on its way ("" none)
  std::uint64_t FDeliveringSave = 0;  // and the save it carries
  bool FClosedByUser = false;    // the user closed the upload program; no restart until a request
  bool FBusy = false;
  bool FStopping = false;
  bool FLaunchFailed = false;  // the error box was shown for this run of failures
  TRememberedWindow FUploaderWindow;  // the upload program's, between deliveries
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
  // hand-off learns how the copy's requests ended.
  void UploadReported(const TItemInfo& Item, const TUploadOutcome& Outcome = {});

  // Holds the uploads of the item at DrivePath (a folder: of every file below it) while
  // it is renamed, moved or deleted; see TUploadHandoff::Hold.
  std::unique_ptr<TUploadsHold> HoldUploads(const std::string& DrivePath, bool Folder) override;
  void RunServerCall(std::function<void()> Call) override;
  // Waits until the server calls that reports asked for have run (tests).
  bool WaitServerCalls(std::chrono::milliseconds Timeout) { return FServerCalls->WaitIdle(Timeout); }

 protected:
  void QueueUpload(const std::string& LocalName, const TCloudFilePtr& Node, const std::string& ParentId,
                   const std::string& ProcessName) override;

 private:
  std::shared_ptr<TUploadHandoff> FHandoff;
  std::unique_ptr<TServerCallWorker> FServerCalls = std::make_unique<TServerCallWorker>();
};

// Gives an upload report (the bytes of the upload program's file message) to the drive
// DriveOf finds for the letter it names, when that drive is mounted. Throws
// EStringSequenceError on bytes that are not a report.
void DeliverUploadReport(const std::string& Bytes, const std::function<TDrive*(const std::string& Letter)>& DriveOf);
