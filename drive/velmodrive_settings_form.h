// TVelmoDriveSettingsForm: the drive program's main window. It is the settings window the
// user opens from the tray, the owner of the tray icon and its menu, the window that hears
// the program messages of the suite ("Velmo.Drive.Show" and its family, the sign-in and
// sign-out broadcasts, folder refreshes), and the owner of the configured drives.
//
// The window is created hidden or shown; a queued start-up step then mounts the drives, so
// the drives are mounted once the event loop runs. Closing the window hides it unless the
// program is stopping (DrivesStopping), when it ends the program.
//
// Everything here runs on the main thread, except ShowNotification, which any thread may
// call (it is carried to the main thread, so balloons never interleave).
#pragma once

#include "drive/drive.h"
#include "drive/drive_settings.h"
#include "platform/messages.h"

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class QTreeWidget;

// The drives are being stopped or the program is ending: closing the main window then ends
// the program, and the waits of the file handlers give up.
extern std::atomic<bool> DrivesStopping;

class TVelmoDriveSettingsForm : public QWidget {
 public:
  // What a click on a balloon does: the icon's own click action until a balloon sets
  // another one.
  enum class TBalloonClick { TrayClick, ErrorClick, UploadClick };

  // ShowAtStart: the window is shown at once (not with the tray switch).
  explicit TVelmoDriveSettingsForm(bool ShowAtStart);
  ~TVelmoDriveSettingsForm() override;

  // ---- Drives (GetDrives builds them; the mounting side mounts them) ----------------------
  TDriveList Drives;
  bool Stopped = false;
  bool Mounting = false;

  void GetDrives();
  void SetDrives();
  void MountAll();
  void UnmountAll();
  bool HaveMountedDrives();
  // The settings the drives mount with (mount root, cache folder, refresh period, logging,
  // and the window's notifications), made anew from the current settings.
  std::shared_ptr<const TDriveOptions> DriveOptions();
  // Gives every drive DriveOptions(); run before mounting and after a setting changed.
  void ApplyDriveOptions();
  std::vector<TDrive*> DrivePointers() const;

  // ---- Shell and tray -------------------------------------------------------------------
  void EnableControls();
  void ShowNotification(const std::string& Text, TNotifyType Kind);
  void BrowseDrive();
  void ShowSearch();
  int DeleteCloudFolder(std::int64_t FolderId);
  void RefreshExplorerWindow(const std::string& FolderId);
  bool CacheClear(bool Confirm, bool DeletePermanently);
  // The 30-minute tick: the clean-up of old cached files on a thread of its own.
  void tmCacheDeleteTimer();
  // The clean-up's clock (tests move it on).
  std::function<std::time_t()> CacheClock;
  // The session ends (termination signal, system shutdown): with "Delete cached files when
  // Windows shuts down" on, the cache's content goes, but for the copies that hold work
  // not yet on the server.
  void EndSession();

  void pmTrayPopup();
  void tiTrayClick();
  void tiTrayBalloonClick();
  void tiTrayBalloonErrorClick();
  void tiTrayBalloonUploadClick();
  void lbSignInOutClick();
  void mnBrowseClick();
  void mnSearchDriveClick();
  void mnRefreshFoldersClick();
  void mnStartStopClick();
  void mnUploadsClick();
  void mnHideUploadsClick();
  void mnShowOverlaysClick();
  void mnEnableLoggingClick();
  void mnBrowseLogsFolderClick();
  void mnAutostartClick();
  void mnSettingsClick();
  void mnAboutClick();
  void mnHelpClick();
  void mnSignOutClick();
  void mnExitClick();

  // Shows the window in front (".Show", "Settings", balloon clicks).
  void ShowSettings();
  // Ends the program: the drives stop and OnTerminate runs.
  void Terminate();
  // What ending the program means; main() leaves the default, which quits the event loop.
  std::function<void()> OnTerminate;
  // Resumed from sleep: with stored credentials and no mounted drive, the drives mount.
  void ResumeFromSleep();

  TBalloonClick BalloonClickAction() const { return FBalloonClick; }
  // The tray image shown: 0 drives running, 1 stopped.
  int TrayImageIndex() const { return FTrayImageIndex; }
  QImage TrayImage(int Index) const;
  // Whether the tray icon is shown by a running system tray.
  bool HasTray() const;
  platform::messages::WindowHandle WindowHandle() const;

  // ---- Upload hand-off (velmodrive_settings_form_copydata.cpp) --------------------------
  // The copy-data the window takes: upload reports, drive notifications, versioning
  // notices and edit-link requests. 1 when read, 0 for a payload that cannot be read.
  platform::messages::LResult CopyDataReceived(const platform::messages::CopyData& Data);
  // Hands the changed copies that an earlier run left over to the upload program.
  void HandOverChangedCopies();
  // Whether the user's upload exclusion (on, with its list) takes a file name.
  static bool UserExcludesUpload(const std::string& Name);

  // The command line that autostart runs: the quoted program path and " /tray".
  static std::string ExpectedAutostartCommand();
  // Whether autostart is on: the entry holds the expected command (case ignored) and
  // "DoNotStartWithWindows" reads 0.
  static bool AutostartEnabled();

  // ---- Settings (the window's own controls) ---------------------------------------------
  void btOkClick();
  void btCancelClick();
  void btCacheFolderClick();
  void btCacheViewClick();
  void btCacheClearClick();
  void ckCacheCleanClick();
  void ckExcludeUploadClick();
  void ckIconsOnlyClick();
  void ckNoFolderTipsClick();
  void FormActivate();
  void lvDrivesData();
  void lvDrivesSelectItem();
  void btDriveEditClick();
  void lbCacheDeleteTimeoutLinkClick(const QString& Link);
  void lbCacheDeleteUploadLinkClick(const QString& Link);
  void lbLimitCacheSizeLinkClick(const QString& Link);
  void lbFolderRefreshClick(const QString& Link);
  void llUploadExclusionLinkClick(const QString& Link);

  // The checks of a chosen cache folder: the information text that refuses it, or empty.
  static std::string CacheFolderRefusal(const std::string& Folder);
  // Takes Folder into the folder edit after CacheFolderRefusal (the box when refused).
  void ChooseCacheFolder(const std::string& Folder);

  // The label texts with their links.
  static QString FolderRefreshLabel(int Index);
  static QString CacheDeleteTimeoutLabel(std::int64_t Hours);
  static QString CacheDeleteUploadLabel(std::int64_t MB);
  static QString LimitCacheSizeLabel(std::int64_t GB);
  // In Label, the link opening with Old as href and the start of its text, case ignored,
  // replaced by the same with New.
  static QString ReplaceLinkValue(const QString& Label, const QString& Old, const QString& New);

  // Explorer option keys (no effect on this desktop; kept for the suite's other tools).
  static constexpr const char* kExplorerAdvancedKey =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced\\";
  static constexpr const char* kExplorerPoliciesKey =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\";

  // ---- Controls -------------------------------------------------------------------------
  QGroupBox* gbSignIn;
  QLabel* lbSigned;
  QLabel* lbSignInOut;
  QTreeWidget* lvDrives;
  QMenu* pmDrives;
  QAction* miDriveEdit;
  QLabel* lbCacheFolder;
  QLineEdit* edCacheFolder;
  QPushButton* btCacheFolder;
  QPushButton* btCacheView;
  QPushButton* btCacheClear;
  QCheckBox* ckCacheClean;
  QCheckBox* ckCacheDelete;
  QLabel* lbCacheDeleteTimeout;
  QCheckBox* ckCacheDeleteUpload;
  QLabel* lbCacheDeleteUpload;
  QCheckBox* ckLimitCacheSize;
  QLabel* lbLimitCacheSize;
  QCheckBox* ckIconsOnly;
  QCheckBox* ckNoFolderTips;
  QLabel* lbFolderRefresh;
  QCheckBox* ckExcludeUpload;
  QLabel* llUploadExclusion;
  QPushButton* btOk;
  QPushButton* btCancel;
  QPushButton* btExit;

  QSystemTrayIcon* tiTray;
  QMenu* pmTray;
  QAction* mnBrowse;
  QAction* mnSearchDrive;
  QAction* mnRefreshFolders;
  QAction* mnStartStop;
  QAction* mnUploads;
  QAction* mnHideUploads;
  QAction* mnShowOverlays;
  QAction* mnEnableLogging;
  QAction* mnBrowseLogsFolder;
  QAction* mnAutostart;
  QAction* mnSettings;
  QAction* mnAbout;
  QAction* mnHelp;
  QAction* seSignOut;
  QAction* mnSignOut;
  QAction* mnExit;
  QTimer* tmCacheDelete;
  QTimer* tmTrayAnimation;  // runs while MountAll does: the tray icon alternates its images

  // Where the search window and the drive editor come from, for the windows that other
  // parts of the program provide. Without one, the request is logged.
  static void SetSearchWindowFactory(std::function<QWidget*(QWidget* Owner)> Factory);
  static void SetDriveEditorFactory(std::function<QWidget*(TVelmoDriveSettingsForm& Owner, int Index)> Factory);

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  bool event(QEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void FormCreate();
  QWidget* CreateSearchWindow();
  void CreateControls();
  void CreateTray();
  void ReadSettingsIntoControls();
  void RegisterMessages();
  void WriteExcelOptions();
  void RemoveExcelOptions();
  void CheckAutostart();
  void AfterStart();
  void OnProgramMessage(unsigned Message, platform::messages::WParam WParam,
                        platform::messages::LParam LParam);
  void SetTrayImage(int Index);
  void ShowNotificationNow(const std::string& Text, TNotifyType Kind);
  void CenterSignInLink();
  void FillDriveList();
  bool WriteExplorerOption(const char* Name, std::uint32_t Value, std::string& Error);
  // Before the drives mount with a new cache folder: the old one's changed copies move
  // there (those the upload program took stay).
  void TakeChangedCopiesToNewCacheFolder();
  void SetUpUploadHandoff();
  void StopUploadHandoff();

  std::unique_ptr<platform::messages::Window> FWindow;
  std::shared_ptr<class TUploadHandoff> FUploadHandoff;  // the program's, made with the window
  std::shared_ptr<bool> FAlive;  // false once destroyed: notifications queued late are dropped
  std::unique_ptr<class TCacheCleanup> FCacheCleanup;  // stopped and joined by the destructor
  QIcon FTrayImages[2];
  QImage FTrayImageData[2];
  int FTrayImageIndex = 1;
  TBalloonClick FBalloonClick = TBalloonClick::TrayClick;
  QPointer<QWidget> FSearchWindow;  // made once, by the search window's factory

  unsigned FShowMessage = 0, FCloseMessage = 0, FSearchMessage = 0, FFolderMessage = 0;
  unsigned FFileMessage = 0, FFileEditMessage = 0, FFileMessageNoWindow = 0, FNotifyMessage = 0,
           FFolderRefreshMessage = 0, FUploaderClosedMessage = 0;

  // The cache folder the drives last mounted with: a new one takes its changed copies.
  std::string FCacheFolderInUse;
  bool FEnding = false;  // Exit, Terminate or the window's end: no drive mounts again

  std::string FExcelOptionsKey;
  bool FExcelQFE = false;
  bool FExcelNetworkResiliency = false;
  bool FExcelPivotTableNetworkResiliency = false;
};
