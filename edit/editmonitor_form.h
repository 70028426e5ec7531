// EditMonitor.Form: the hidden main window of Velmo.Edit. It takes edit links (the first
// argument, or one forwarded by a later start), opens one transfer window per link, keeps
// the list of files being edited, looks at them every 5 seconds and opens an upload window
// for each file saved since the previous look. It keeps a log in its window, shows notices
// as tray balloons, registers the link handler at every start and removes old files from
// the working folder when it closes.
#pragma once

#include "client/date_time.h"
#include "edit/edit_files.h"
#include "edit/edit_pending_uploads.h"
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

// The working folder: "Velmo Edit" in the user's private temporary folder. Set when the
// monitor is created.
const std::string& TempEditFolder();
// The record of saves not yet on the server (edit_pending_uploads.h): beside the working
// folder, so that no cloud file's local copy can take its name.
std::string PendingUploadsFile();

// Reads the state a save is told from (ReadEditedFileState unless a test replaces it).
using TStampReader = std::function<std::optional<TEditedFileState>(const std::string& FileName)>;

struct TEditMonitorOptions {
  std::string FirstArgument;     // the link of the program's first argument, if any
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

  // Upload windows tell the monitor of their save's fate.
  void UploadReachedServer(const TEditProgressForm* Form);
  void UploadCancelled(const TEditProgressForm* Form);
  void StepEnded(const TEditProgressForm* Form);
  // Replaces the reader of file states (tests feed the scan states of their own).
  void SetStampReader(TStampReader Reader) { FStampReader = std::move(Reader); }

  // Puts Path under watch, once. Its state becomes the one later saves are told from
  // when NewVersion (the file was just downloaded) or when it has none yet; otherwise the
  // state last seen stays, so that a save made meanwhile is still found.
  void WatchFile(const std::string& Path, bool NewVersion);
  // Takes Path off the watch list; true when it was there.
  bool StopWatching(const std::string& Path);

  // Uploads of one file run one at a time, in the order of its saves: whether Form is
  // the oldest upload of its file still open, and how many wait behind it.
  bool UploadMayRun(const TEditProgressForm* Form) const;
  size_t UploadsWaitingBehind(const TEditProgressForm* Form) const;

  // The watcher of sleep and resume (null when WatchPower is off).
  platform::ResumeWatcher* PowerWatcher() const { return FPowerWatcher; }

  // The server each watched file came from, so that its saves go back there.
  void RememberFileServer(const std::string& Path, const std::string& Address,
                          const std::string& UserName = {});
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

  std::vector<std::string> EditedFiles;
  TDateTime LastScanned = 0;

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  TEditProgressForm* CreateTransfer(const std::string& CloudFileId, const std::string& LocalFile,
                                    const std::string& CloudFile, const std::string& TempToken,
                                    bool Download, const std::string& Snapshot = {});
  // Uploads the saves that an earlier run left waiting.
  void ResumePendingUploads();
  // Ends once no upload is under way (or at once when Now).
  void FinishEnding(bool Now);
  void Quit();
  std::optional<TEditedFileState> ReadState(const std::string& Path) const;
  platform::messages::LResult CopyData(const platform::messages::CopyData& Data);
  void UploadClosed(const std::string& Path, QObject* Gone);
  void ShowWindow();
  void ShowAbout();

  std::unique_ptr<platform::messages::Window> FWindow;
  std::map<std::string, std::string> FFileServers;
  std::map<std::string, std::string> FFileUsers;
  std::vector<QPointer<TEditProgressForm>> FTransfers;
  // The state of each watched file at the scan that last saw it.
  std::map<std::string, TEditedFileState> FFileStates;
  // Open upload windows of each file, oldest first.
  std::map<std::string, std::deque<QPointer<TEditProgressForm>>> FUploads;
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
