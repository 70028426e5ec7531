// Unit ControlPanel: the control panel's window TVelmoControlPanelForm with the shared
// settings pages (connection, bandwidth, sync tools, VelmoDAV), its tray icon and menu
// that start the family's tools, the update timer, and the hand-over from a second start.
//
// The window is made once at start and then hidden and shown; every showing and every
// opening of the tray menu reloads the pages from the registry (GetSettingsAdjustUI).
// Closing the window hides it. Everything runs on the main thread, except the restore of
// remembered WebDAV drives (control_panel_dav.cpp) and the update check's download.
#pragma once

#include "client/tarvik_api_session.h"
#include "controlpanel/update_schedule.h"
#include "platform/messages.h"

#include <QWidget>

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class TAboutForm;
namespace client_ui {
class TLinkLabel;
}

// The page indexes of pcControl.
enum TControlPanelPage { cpConnection = 0, cpBandwidth = 1, cpVelmoSync = 2, cpVelmoDav = 3 };

// The window's class name, by which other programs could find it.
inline constexpr const char* kControlPanelWindowClass = "TVelmoControlPanelForm";
// The start-up message the window posts to itself (WM_USER + 1024).
inline constexpr unsigned kStartUpMessage = 0x0800;

// Minimums the multi-stream fields are raised to when their box is clicked.
inline constexpr int kMinDownloadPartSize = 150;
inline constexpr int kMinUploadPartSize = 100;
inline constexpr int kMinPartCount = 2;

// The integer of a trimmed text (an optional sign and digits, within 32 bits); Default
// for anything else.
int StrToIntDef(const std::string& Text, int Default);

class TVelmoControlPanelForm : public QWidget {
 public:
  struct TOptions {
    std::string ProgramFolder;  // where the tools are looked for; the executable's folder
    std::string ExePath;        // the running executable (the autostart entry)
    bool ShowAtStart = true;    // false with "tray"
    bool HasTab = false;        // "/tab" was given ...
    int TabPage = 0;            // ... with this page
    TUpdateSchedule::TClock Clock;  // the update schedule's clock (Now by default)
    bool RestoreDrives = true;      // restore remembered WebDAV drives at start
  };
  explicit TVelmoControlPanelForm(TOptions Options);
  ~TVelmoControlPanelForm() override;

  // ---- Controls (named as the suite names them) ----
  QTabWidget* pcControl;
  QWidget* tsConnection;
  QWidget* tsBandwidth;
  QWidget* tsVelmoSync;
  QWidget* tsVelmoDav;
  QComboBox* cbAccessType;
  QLineEdit* edProxyHost;
  QLineEdit* edProxyPort;
  QCheckBox* ckProxyAuth;
  QLineEdit* edProxyUsername;
  QLineEdit* edProxyPassword;
  QCheckBox* ckLimitUpload;
  QLineEdit* edLimitUpload;
  QCheckBox* ckLimitDownload;
  QLineEdit* edLimitDownload;
  QLineEdit* edTransfers;
  QCheckBox* ckMStreamDownload;
  QLineEdit* edDownloadPartSize;
  QLineEdit* edDownloadParts;
  QCheckBox* ckMStreamDownloadDrive;
  QCheckBox* ckMStreamUpload;
  QLineEdit* edUploadPartSize;
  QLineEdit* edUploadParts;
  QCheckBox* ckMStreamUploadDrive;
  QCheckBox* ckSyncEncrypt;
  QCheckBox* ckSyncDecrypt;
  QLineEdit* edSyncEncrypt;
  QCheckBox* ckSyncLog;
  QPushButton* btSyncLogs;
  QPushButton* btAllLogs;
  QCheckBox* ckSyncMetaSync;
  QCheckBox* ckSyncMonitor;
  QCheckBox* ckSyncRetry;
  QLineEdit* edSyncRetry;
  QPushButton* btWDCheck;
  QPushButton* btVelmoDAVBrowse;
  QPushButton* btWDDrive;
  QPushButton* btOk;
  QPushButton* btCancel;
  QPushButton* btExit;
  client_ui::TLinkLabel* lbVersion;

  QSystemTrayIcon* tiTray;
  QMenu* pmTray;
  std::map<std::string, QAction*> ToolItems;  // by menu name ("mnExplorer" ...)
  QMenu* miVelmoDAV;
  QAction* miVelmoDAVOpen;
  QAction* miVelmoDAVWebFolder;
  QAction* miVelmoDAVMap;
  QAction* mnControlPanel;
  QAction* btAbout;
  QAction* mnSignOut;
  QAction* mnExit;
  QTimer* tmUpdateCheck;

  // ---- Settings pages ----
  void GetSettingsAdjustUI();
  void FormShow();
  void btOkClick();
  void btCancelClick();
  void btSyncLogsClick();
  void btAllLogsClick();
  // The connection page as a record.
  TInternetConnection ConnectionFromPage() const;
  // The snapshot taken when the window was last shown.
  const TInternetConnection& ConnectionSnapshot() const { return FConnectionSnapshot; }
  // The sync tools' log folder (LogsFolder + "/Velmo.Sync"), created when missing.
  static std::string SyncLogsFolder();

  // Field rules (each also runs when a rule changes its control).
  void cbAccessTypeChange();
  void ckProxyAuthClick();
  void ckLimitDownloadClick();
  void ckLimitUploadClick();
  void edLimitDownloadChange();
  void edLimitUploadChange();
  void edTransfersChange();
  void ckMStreamDownloadClick();
  void ckMStreamUploadClick();
  void edDownloadPartSizeExit();
  void edDownloadPartsExit();
  void edUploadPartSizeExit();
  void edUploadPartsExit();
  void edSyncRetryChange();
  void ckSyncRetryClick();

  // ---- Start, tray and launcher ----
  void StartUp();
  void ShowRequest(int Page);
  void PrepareTrayMenu();
  void StartToolItem(const std::string& ExeName);
  void tiTrayClick();
  void mnControlPanelClick();
  void btAboutClick();
  void mnSignOutClick();
  void mnExitClick();
  void tmUpdateCheckTimer();
  TUpdateSchedule& UpdateSchedule() { return FUpdateSchedule; }
  const std::string& ProgramFolder() const { return FOptions.ProgramFolder; }
  platform::messages::WindowHandle WindowHandle() const;

  // ---- WebDAV (control_panel_dav.cpp) ----
  bool CheckVelmoDAVEnabled();
  void GetVelmoDAVEndpoint();
  bool GetVelmoDAVPath(bool ShowDialog, std::string& Path);
  void btWDCheckClick();
  void miVelmoDAVOpenClick();
  void miVelmoDAVMapClick();
  // Waits for the restore thread of the start (tests).
  void WaitForRestore();
  // Ends the restore of the start at once, also a mount or a wait under way.
  void StopRestore();

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

 private:
  void FormCreate();
  void BuildConnectionPage();
  void BuildBandwidthPage();
  void BuildSyncPage();
  void BuildDavPage();
  void BuildTray();
  void OnProgramMessage(unsigned Message, platform::messages::WParam WParam,
                        platform::messages::LParam LParam);
  void ApplyMultiStreamRule(QCheckBox* Box, QCheckBox* DriveBox, QLineEdit* Size, QLineEdit* Count,
                            int MinSize);

  TOptions FOptions;
  TInternetConnection FConnectionSnapshot;
  TUpdateSchedule FUpdateSchedule;
  std::unique_ptr<platform::messages::Window> FWindow;
  unsigned FShowMessage = 0;
  unsigned FSettingsMessage = 0;
  TAboutForm* FAboutForm = nullptr;
  std::stop_source FRestoreStop;
  std::thread FRestoreThread;
};
