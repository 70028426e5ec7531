// VelmoDrive.Uploads.Form: the window of Velmo.Drive.Uploader and the upload queue it
// runs.
//
// The window (class "TVelmoDriveUploadsForm" on the program-message layer) takes the
// drive's upload requests, keeps them in UploadsList, starts up to ParallelTransfers
// upload threads in list order, retries failed uploads, reports each uploaded item to the
// drive's settings window, and keeps the queue in the saved queue file, rewritten on
// every change of the queue, so that a crash or a kill loses nothing.
//
// Threads: everything here runs on the main thread except the upload threads (one per
// active item, UploadThread) and the network watcher. Upload threads reach the window
// only through queued calls, which are dropped once the window is gone.
//
// Files (one class): velmodrive_uploads_form.cpp (window, messages, commands),
// velmodrive_uploads_queue.cpp (intake, passes, upload threads, reports),
// velmodrive_uploads_saved.cpp (the saved queue), velmodrive_uploads_view.cpp (list rows).
#pragma once

#include "client/client_workers.h"
#include "client/drive_messages.h"
#include "client/tarvik_api.h"
#include "platform/messages.h"
#include "uploader/ip_change_notify.h"
#include "uploader/report_outbox.h"
#include "uploader/source_watcher.h"
#include "uploader/thread_safe_objects.h"
#include "uploader/upload_cache.h"
#include "uploader/upload_file.h"
#include "uploader/upload_journal.h"

#include <QAbstractTableModel>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QMenu;
class QToolButton;
class QTreeView;
class TUploadsModel;

// The waits of the queue. Tests shorten them; the file poll goes through the client's
// clock (TarvikClock()->PauseLength), as the library's own pauses do.
struct TUploaderTimings {
  std::chrono::milliseconds ItemsCountInterval{3000};       // tmItemsCount
  std::chrono::milliseconds ProcessFilesInterval{300000};   // tmProcessFiles
  std::chrono::milliseconds FileReadablePoll{3000};         // WaitForFileReadable's pause
  // Longest wait for a file that stays open for writing, in clock time; the upload then
  // goes ahead (a file changed during its upload is sent once more).
  std::chrono::milliseconds FileReadableLimit{std::chrono::minutes(30)};
  // The pauses before an upload that failed on the way to the server is tried again, one
  // after each failure in a row (through TarvikClock()->PauseLength); after the last,
  // the 5-minute pass tries it. An upload that succeeds tries them all at once.
  std::vector<std::chrono::milliseconds> TransportRetryPauses{std::chrono::seconds(10), std::chrono::seconds(30),
                                                              std::chrono::minutes(1)};
  // The pause before a report the drive did not acknowledge goes again, and the longest
  // wait for the drive's answer to one.
  std::chrono::milliseconds ReportRetryInterval{std::chrono::seconds(5)};
  std::chrono::milliseconds ReportTimeout{std::chrono::seconds(10)};
};

// The program-wide settings, read at start and on "Velmo.SettingsMessage".
struct TUploaderSettings {
  int ParallelTransfers = 3;          // "Software\Tarvik\" ParallelTransfers; <= 0 or no number: 3
  bool DeleteAfterUpload = false;     // "Software\Tarvik\Velmo Drive\" FileCacheDeleteUpload = "1"
  std::int64_t DeleteSizeMB = 50;     // FileCacheDeleteUploadSize
  bool LoggingEnabled = true;         // LoggingEnabled: missing = on, else on only for "1"
  std::string DriveCacheFolder;       // CacheFolder, expanded; default local app data + "/Velmo.Drive.Cache"
};
TUploaderSettings ReadUploaderSettings();

inline constexpr const char* kDriveSettingsKey = "Software\\Tarvik\\Velmo Drive\\";
inline constexpr const char* kSavedQueueName = "Velmo.Drive.Uploads";
// The saved queue's path: TempFolder() + "Velmo.Drive.Uploads".
std::string SavedQueueFileName();

struct TUploadsFormOptions {
  bool StartShown = true;  // false for "/tray"
  TUploaderTimings Timings;
  // Ends the program (the main loop); the window's destruction then saves the queue.
  // Default: QCoreApplication::quit.
  std::function<void()> EndProgram;
  std::string SavedQueueFile;  // default SavedQueueFileName()
  std::string ReportsFile;     // default the saved queue's name + ".Reports"
  // Sign in and restore the saved queue right after construction (message 0x0800).
  bool SignInAtStart = true;
  // Watch network changes.
  bool WatchNetwork = true;
  // Called on an upload thread right after it has checked, under the list's lock, whether
  // its uploaded file changed meanwhile (tests bring a request in at that moment).
  std::function<void(const std::string& LocalName)> AfterChangeCheck;
  // The calls that write the saved queue and its journal (tests watch their flushes).
  TUploadCacheFileCalls SavedQueueFileCalls = TUploadCacheFileCalls::System();
  // How long changes that need no flush of their own (an upload's end, a report taken)
  // may wait for one in the journal when no request comes to flush them.
  std::chrono::milliseconds JournalFlushDelay{std::chrono::seconds(2)};
};

class TVelmoDriveUploadsForm : public QWidget {
 public:
  using TOptions = TUploadsFormOptions;

  explicit TVelmoDriveUploadsForm(TOptions Options = TOptions(), QWidget* Parent = nullptr);
  ~TVelmoDriveUploadsForm() override;

  // ---- Queue (velmodrive_uploads_queue.cpp) -----------------------------------------------
  // The window's copy-data handler: the intake of upload requests. Answers 1 once the
  // request is in the saved queue (or queued already, or its file is gone), 0 when it is
  // refused: malformed, or the saved queue cannot take it (the drive then keeps it and
  // asks again).
  platform::messages::LResult CopyDataReceived(const platform::messages::CopyData& Data);
  // Asks for a queue pass on the main thread (at once there, queued from other threads).
  void QueueListProcessing(bool ResetFailed, bool FromTimer = false);
  // One queue pass; main thread only.
  void ProcessQueue(bool ResetFailed, bool FromTimer = false);
  void StartUploadThread(const std::shared_ptr<TUploadFile>& Item);
  bool IsCloudNameBusy(const std::string& CloudName);
  // Takes the item out of the list and the saved queue; any thread.
  void RemoveUpload(const std::shared_ptr<TUploadFile>& Item);
  void UploadStatusChanged(TTarvik* Sender, const std::string& Status, TResultType ResultType);
  // The drive notification, sent from the main thread (waited for from other threads).
  void ShowNotification(const std::string& NotifyText, TNotifyType NotifyType);
  // The upload report to the drive's window; any thread. Kept (also on disk) and sent again
  // until the drive acknowledges it (TReportOutbox); never waits for the drive.
  // Returns the report's ticket in the outbox (0 without one). LocalName: the file the
  // report is about, whose withdrawal waits for it.
  std::uint64_t SendItemInfoToDrive(const TItemInfo& Item, const TUploadOutcome& Outcome,
                                    const std::string& LocalName);
  // Tells the drive that the item's requests (or the request for DrivePath that carried
  // Save) ended without an upload; any thread.
  void ReportNotUploaded(const TUploadFile& Item);
  void ReportNotUploaded(const std::string& DrivePath, const std::string& Save, const std::string& LocalName);
  // A report about LocalName (or one a former run left) has not reached the drive yet.
  bool ReportFollows(const std::string& LocalName);
  // The drive's withdrawal of a request (its item was renamed, moved or deleted):
  // kWithdrawn once nothing of the local path is queued, kWithdrawRunning while it is
  // being sent or its report may still wait in the outbox (the drive waits for the
  // report), 0 for a malformed message.
  platform::messages::LResult WithdrawReceived(const platform::messages::CopyData& Data);
  // Waits until no process writes the file and it opens for reading; false when the
  // file is gone or the program ends meanwhile.
  bool WaitForFileReadable(const std::string& FileName, const TUploadFile* Item = nullptr);

  // ---- Saved queue (velmodrive_uploads_saved.cpp) -------------------------------------
  // Queues the entries of the saved queue (read at creation) whose files exist.
  void GetCachedFiles();
  // Rewrites the saved queue from the list (and entries not restored yet); deletes it
  // when both are empty. Any thread. False when the queue could not be saved. Flush
  // false only for a save that drops work the server holds: it is not flushed to the
  // disk (after a crash the older state would send that work once more), and the next
  // flushed save flushes it.
  // While the journal runs (upload_journal.h) the change goes to it, and a flush is one
  // flush of the journal shared by every change made meanwhile; the file is then written
  // without flushes, and flushed as the program ends, when the journal goes.
  bool SaveQueue(bool Flush = true);
  // Flushes the journal now when changes wait for it (main thread: the flush timer).
  void FlushJournal();

  // ---- Window (velmodrive_uploads_form.cpp) ---------------------------------------------
  void ShowUploadsWindow();
  void RefreshList();
  void NetworkChanged();
  std::string UploadStatusText(const TUploadFile& Item) const;
  void ReadSettings();
  // Signs in without a dialog: restores the saved queue, or ends the program.
  void SignInAndRestore();
  void AppException(const std::exception& E);

  // Commands on a row of the list view.
  void RetryUpload(int Row);
  void DiscardUpload(int Row);
  void ShowInCacheFolder(int Row);
  void UploadAll();
  void ExitProgram();

  // Program messages.
  void ShowMessageReceived();
  void CloseMessageReceived();
  void SettingsMessageReceived();
  void ResumedFromSuspend();

  // ---- State ------------------------------------------------------------------------------
  TThreadSafeStringList<TUploadFile>& UploadsList() { return FUploadsList; }
  platform::messages::WindowHandle Handle() const { return FWindow ? FWindow->handle() : 0; }
  bool CloseRequested() const { return FCloseRequested; }
  bool KeepOpen() const { return FKeepOpen; }
  TUploaderSettings Settings() const;
  // Items that failed on the way to the server are due at once (the server answered).
  void RetryTransportFailures();
  // Upload threads that have not ended yet.
  int RunningThreads();
  // An ended upload left the list and no save since holds the list without it.
  bool QueueSaveDue() const { return FQueueSaveDue; }
  // Reports the drive has not acknowledged yet.
  std::size_t ReportsPending() const { return FReports ? FReports->Pending() : 0; }
  bool ReportDelivered(std::uint64_t Ticket) const { return !FReports || FReports->Delivered(Ticket); }
  QAbstractItemModel* Model() const;
  QTreeView* ListView() const { return FListView; }
  QMenu* ActionsMenu() const { return FActionsMenu; }
  // Enables the menu items for the selected row (the popup's own step).
  void UpdateActionsMenu();
  // The row selected in the list view, -1 when none.
  int SelectedRow() const;

 protected:
  void showEvent(QShowEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  // One running upload: its item and whether its job has ended.
  struct TUploadThread {
    std::shared_ptr<TUploadFile> Item;
    std::shared_ptr<std::atomic<bool>> Done;
  };

  void CreateControls();
  void OnProgramMessage(unsigned Message);
  void UploadThread(std::shared_ptr<TUploadFile> Item, TTarvik& Client);
  // Runs Work on the main thread with the window, unless the window is gone by then.
  void PostToForm(std::function<void(TVelmoDriveUploadsForm&)> Work);
  // RefreshList on the main thread, from any thread.
  void PostRefresh();
  void Log(const std::string& Text, const std::string& Tag, bool IsError = false) const;
  void DeleteUploadedFile(const std::string& LocalName, std::int64_t Size);
  void ReapThreads();
  void EndWhenIdle();
  void EndProgram();
  void LoadSavedQueue();
  // Starts the journal from what a former run left (its journal, or else the files).
  void StartJournal(std::optional<TUploadJournalState> Restored, const std::deque<std::string>& Reports);
  // Starts the flush timer for changes that wait for a flush; any thread.
  void ScheduleJournalFlush();
  // Sets FRetryTimer to the next item that failed on the way to the server; main thread.
  void ScheduleTransportRetry();
  std::shared_ptr<TUploadFile> ItemAtRow(int Row);
  // Sleeps Length unless the program ends (or Item is stopped) first; false when it ends.
  bool SleepUnlessEnding(std::chrono::milliseconds Length, const TUploadFile* Item = nullptr);
  // Wakes the sleeps above (an item was stopped, the program ends).
  void WakeSleepers();

  TOptions FOptions;
  std::string FSavedQueueFile;
  // The temporary folder's path, found once (its checks cost three calls a file); empty
  // when it could not be found then: asked again each time.
  std::string FTempFolder;
  TThreadSafeStringList<TUploadFile> FUploadsList;

  // The saved queue as read at creation, until GetCachedFiles queues it; written back with
  // every save so that a program that ends before restoring loses none of it.
  std::mutex FSaveLock;  // serialises the writing of SaveQueue; never taken with the list's lock
  std::uint64_t FSaveSeq = 0;      // guarded by the list's lock: number of the last snapshot
  std::uint64_t FSavedSeq = 0;     // guarded by FSaveLock: snapshot last written
  std::uint64_t FFlushedSeq = 0;   // guarded by FSaveLock: snapshot last flushed to the disk
  TUploadCache FUnrestored;        // guarded by FSaveLock
  TSavesOnDisk FSavesOnDisk;       // guarded by FSaveLock
  bool FSaveBlocked = false;       // guarded by FSaveLock: the saved queue could not be read
  TUploadCacheLoad FLoadResult;    // main thread
  // The journal beside the saved queue; records changes once started, while FJournaling.
  std::unique_ptr<TUploadJournal> FJournal;
  std::atomic<bool> FJournaling{true};
  std::atomic<bool> FReportsSettled{false};  // the outbox's file held its reports as it ended
  QTimer FJournalFlushTimer;  // a flush for changes that did not ask for one

  mutable std::mutex FSettingsLock;  // guards FSettings; taken last (also under the list's lock)
  TUploaderSettings FSettings;
  std::atomic<bool> FLoggingEnabled{true};

  std::atomic<bool> FCloseRequested{false};
  std::atomic<bool> FRefreshPosted{false};  // a PostRefresh waits on the main thread
  std::atomic<bool> FQueueSaveDue{false};   // QueueSaveDue; set and cleared under the list's lock
  std::atomic<bool> FTerminating{false};
  bool FProcessingQueue = false;  // main thread
  bool FKeepOpen = true;          // main thread
  bool FEnding = false;           // main thread: EndProgram was called

  std::mutex FThreadsLock;  // guards FThreads; taken alone
  std::vector<TUploadThread> FThreads;
  TSourceWatcher FSourceWatcher;  // the files of the running tries; outlives the workers
  // The threads that run the uploads, each with a client kept from one upload to the next
  // (its settings and its connection to the service are not made again for every file).
  TClientWorkers FWorkers;
  std::mutex FWakeLock;  // with FWake: wakes sleeping upload threads at the end; taken alone
  std::condition_variable FWake;

  std::unique_ptr<platform::messages::Window> FWindow;
  std::unique_ptr<TReportOutbox> FReports;  // made once the window exists
  std::mutex FReportTicketsLock;            // guards FReportTickets; taken before the outbox's
  // The last report about each file, while it may still wait in the outbox.
  std::map<std::string, std::uint64_t> FReportTickets;
  std::size_t FReportTicketsPruneAt = 256;  // its size at which those taken are forgotten
  std::unique_ptr<TIPChangeNotifyThread> FIPChangeNotifyThread;
  // Queued calls hold a weak share of this; it goes first in the destructor.
  std::shared_ptr<TVelmoDriveUploadsForm*> FSelf;

  unsigned FShowMessage = 0;
  unsigned FCloseMessage = 0;
  unsigned FFileMessage = 0;
  unsigned FFileMessageNoWindow = 0;
  unsigned FFileWithdrawMessage = 0;
  unsigned FNotifyMessage = 0;

  QToolButton* FActionsButton = nullptr;
  QToolButton* FUploadAllButton = nullptr;
  QToolButton* FExitButton = nullptr;
  QTreeView* FListView = nullptr;
  TUploadsModel* FModel = nullptr;
  QMenu* FActionsMenu = nullptr;
  QAction* FRetryAction = nullptr;
  QAction* FDiscardAction = nullptr;
  QAction* FShowFolderAction = nullptr;
  QTimer FItemsCountTimer;    // tmItemsCount
  QTimer FProcessFilesTimer;  // tmProcessFiles
  QTimer FRetryTimer;         // the next retry of an upload that failed on the way
};
