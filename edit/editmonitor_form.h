// EditMonitor.Form: the hidden main window of Velmo.Edit. It takes edit links (the first
// argument, or one forwarded by a later start), opens one transfer window per link, keeps
// the list of files being edited (recorded for the next start), looks at them every 5
// seconds and opens an upload window for each file saved since its content was last handed
// on. It keeps a log in its window, shows notices as tray balloons, registers the link
// handler at every start and removes old files from the working folder when it closes.
#pragma once

#include "client/date_time.h"
#include "edit/edit_files.h"
#include "edit/edit_pending_uploads.h"
#include "edit/edit_watched_files.h"
#include "platform/messages.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QMessageBox;
class QPlainTextEdit;
class QSystemTrayIcon;
class QTimer;
class TEditProgressForm;
namespace platform {
class ResumeWatcher;
}

// dwData of the copy-data messages the window takes.
inline constexpr std::uintptr_t kForwardedLinkCode = 1976;
inline constexpr std::uintptr_t kLogLineCode = 1977;
// Most lines the log keeps.
inline constexpr int kMaxLogLines = 10001;

// The working folder: "Velmo Edit" in the user's private temporary folder, with a folder
// of each account's files in it (AccountFolderName). Set when the monitor is created.
const std::string& TempEditFolder();
// The record of saves not yet on the server (edit_pending_uploads.h) and that of the files
// being watched (edit_watched_files.h): beside the working folder, so that no cloud file's
// local copy can take their names.
std::string PendingUploadsFile();
std::string WatchedFilesFile();

// Reads the state a save is told from (ReadEditedFileState unless a test replaces it).
using TStampReader = std::function<std::optional<TEditedFileState>(const std::string& FileName)>;

struct TEditMonitorOptions {
  // The link of the program's first argument; none when there is no argument (an empty
  // one is a link too, and is answered).
  std::optional<std::string> FirstArgument;
  bool StartScanTimer = true;    // tests run the scans themselves
  bool RegisterHandler = true;   // RegisterProtocolHandler at creation
  bool CreateTray = true;        // a tray icon where the desktop has a tray
  bool WatchPower = true;        // scans pause while the computer sleeps
  // Ends the program once Exit or the end of the session is through (tests replace it).
  std::function<void()> Quit;
  // How long the end of the session waits for uploads before the program ends; what is
  // left goes up at the next start.
  std::chrono::milliseconds SessionEndGrace{std::chrono::seconds(5)};
};

class TEditMonitorForm : public QWidget {
 public:
  explicit TEditMonitorForm(TEditMonitorOptions Options = {});
  ~TEditMonitorForm() override;

  void AddEditedFile(const std::string& AParameter);
  void AddLogLine(const std::string& ALogLine);
  void SendLogLine(const std::string& ALogText);
  void ShowToast(const std::string& ToastText);
  void ScanEditedFiles();
  void CleanupOldCachedFiles();
  // Sleep and resume of the computer: no scans while asleep.
  void Suspend();
  void Resume();
  // The menu's Exit: scans off, a last look for saves, then the program ends once every
  // save has gone up, with the upload windows and a window with "Exit Now" shown
  // meanwhile. Exit Now ends it at once; what is left goes up at the next start.
  void Exit();
  // The end of the desktop session (SIGTERM, SIGHUP): as Exit, without a window, and the
  // uploads get SessionEndGrace at most. A second call ends the program at once.
  void EndSession();
  // Exit or the end of the session is under way: no new links, no scans.
  bool Ending() const { return FEnding; }
  // The program ends now: no step starts any more.
  bool Quitting() const { return FQuitting; }
  // The uploads that Exit still waits for: running or waiting, not failed.
  size_t UploadsUnderWay() const;
  // The window with "Exit Now" while Exit waits (null otherwise).
  QMessageBox* ExitWindow() const { return FExitWindow; }

  // Upload windows tell the monitor of their save's fate; ServerVersion is what the server
  // holds now (ServerVersionOf the uploaded item).
  void UploadReachedServer(const TEditProgressForm* Form, const std::string& ServerVersion);
  void UploadCancelled(const TEditProgressForm* Form);
  void StepStarted(TEditProgressForm* Form);
  void StepEnded(const TEditProgressForm* Form);
  // The transfer window that a question opening now belongs to: the one whose step runs
  // (the innermost, as steps wait in nested loops), else the newest one on screen; null
  // when none is shown.
  TEditProgressForm* AskingTransfer() const;
  // Replaces the reader of file states (tests feed the scan states of their own).
  void SetStampReader(TStampReader Reader) { FStampReader = std::move(Reader); }

  // Puts File.LocalFile under watch, once, and records it for the next start. Its content
  // now becomes the one later saves are told from when NewVersion (the file was just
  // downloaded) or when it has none yet; otherwise the content last handed on stays, so
  // that a save made meanwhile is still found. An empty File.ServerVersion keeps the one
  // recorded.
  void WatchFile(const TWatchedFile& File, bool NewVersion);
  // Takes Path off the watch list (its record stays); true when it was there.
  bool StopWatching(const std::string& Path);
  // Uploads the watched file Path as it is now, as a save found by a scan.
  void UploadNow(const std::string& Path);
  // The record of a watched file; nullopt when there is none.
  std::optional<TWatchedFile> WatchedFile(const std::string& Path) const;

  // Uploads of one file run one at a time, in the order of its saves, and not while a
  // download window works on the file: whether Form may run now, and how many uploads of
  // its file wait behind it.
  bool UploadMayRun(const TEditProgressForm* Form) const;
  size_t UploadsWaitingBehind(const TEditProgressForm* Form) const;
  // A link's download waits while saves of its file are on their way to the server, so
  // that it looks at the server once they are there: whether Form may run now. The
  // monitor starts a waiting download when those uploads have ended.
  bool DownloadMayRun(TEditProgressForm* Form);
  // The copy that the latest upload of Path sent and the server's version it made; empty
  // when none went up in this run.
  struct TLastUpload {
    std::string Source;
    std::string ServerVersion;
  };
  std::optional<TLastUpload> LastUpload(const std::string& Path) const;
  // A save of another account than the session's waits while any other step runs, since
  // the steps share the session: whether Form must wait now. The monitor starts it when
  // the steps have ended.
  bool AccountBusy(TEditProgressForm* Form);
  // Whether a save of Path has not reached the server (an upload of it waits or failed).
  bool HasUnsentSave(const std::string& Path) const;
  // Whether Path is still the content last handed to the server and the server still
  // holds what that gave (ServerVersion): the local copy is the server's version.
  bool InStepWithServer(const std::string& Path, const std::string& ServerVersion) const;

  // The watcher of sleep and resume (null when WatchPower is off).
  platform::ResumeWatcher* PowerWatcher() const { return FPowerWatcher; }

  // The account each watched file came from, so that its saves go back there.
  std::string FileServer(const std::string& Path) const;
  std::string FileUser(const std::string& Path) const;

  // The transfer windows still open (tests).
  std::vector<TEditProgressForm*> Transfers() const;
  platform::messages::WindowHandle Handle() const;
  // The lines of the log.
  std::vector<std::string> LogLines() const;

  QPlainTextEdit* edLog = nullptr;
  QTimer* tmScan = nullptr;
  QSystemTrayIcon* tiTray = nullptr;  // null without a tray
  QMenu* pmTray = nullptr;
  QAction* mnShow = nullptr;
  QAction* mnTempFolder = nullptr;
  QAction* mnAbout = nullptr;
  QAction* mnExit = nullptr;

  // The files watched, in the order they were opened (also those watched by an earlier
  // run).
  std::vector<std::string> EditedFiles;
  TDateTime LastScanned = 0;

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  TEditProgressForm* CreateTransfer(const std::string& CloudFileId, const std::string& LocalFile,
                                    const std::string& CloudFile, const std::string& TempToken,
                                    bool Download, const std::string& Snapshot = {});
  // Takes up the watch and the saves that an earlier run left.
  void ResumeWatchedFiles();
  void ResumePendingUploads();
  // Records the watched files for the next start.
  void SaveWatchedFiles();
  // Ends once no upload is under way (or at once when Now).
  void FinishEnding(bool Now);
  void Quit();
  std::optional<TEditedFileState> ReadState(const std::string& Path) const;
  platform::messages::LResult CopyData(const platform::messages::CopyData& Data);
  void UploadClosed(const std::string& Path, QObject* Gone);
  // Starts the oldest waiting upload of Path, unless something still holds it back.
  void StartNextUpload(const std::string& Path);
  // Starts the steps that waited for uploads or another account's steps.
  void StartWaitingSteps();
  void ShowWindow();
  void ShowAbout();

  std::unique_ptr<platform::messages::Window> FWindow;
  std::vector<QPointer<TEditProgressForm>> FTransfers;
  // The transfer windows whose step runs, the innermost last.
  std::vector<QPointer<TEditProgressForm>> FRunningSteps;
  // What is known of each file watched now or earlier (its Stamp: the content last handed
  // on, which a scan tells saves from).
  std::map<std::string, TWatchedFile> FWatched;
  TWatchedFiles FWatchedStore{WatchedFilesFile()};
  // Open upload windows of each file, oldest first.
  std::map<std::string, std::deque<QPointer<TEditProgressForm>>> FUploads;
  std::map<std::string, TLastUpload> FLastUploads;
  // Steps waiting for uploads of their file (DownloadMayRun) or for another account's
  // steps (AccountBusy).
  std::vector<QPointer<TEditProgressForm>> FWaitingSteps;
  platform::ResumeWatcher* FPowerWatcher = nullptr;
  TPendingUploads FPending{PendingUploadsFile()};
  TStampReader FStampReader;
  std::function<void()> FQuit;
  std::chrono::milliseconds FSessionEndGrace;
  bool FEnding = false;
  bool FQuitting = false;
  QMessageBox* FExitWindow = nullptr;
  QTimer* FGraceTimer = nullptr;
};
