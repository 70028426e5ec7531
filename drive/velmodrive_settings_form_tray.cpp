// The tray icon, its menu and balloons, the state shown to the user, autostart and the
// spreadsheet program's network options.
#include "drive/velmodrive_settings_form.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api_drive.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/about_form.h"
#include "client/velmoapps_common.h"
#include "drive/tray_images.h"
#include "drive/uploader_launch.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/main_thread.h"
#include "platform/prompts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>

namespace {

// Shorthand for the per-user registry hive; all three spreadsheet options below are written to it
// and removed from it.
constexpr auto HKCU = platform::Registry::CurrentUser;

// Lowers only the ASCII letters A to Z, one byte at a time, and leaves every other byte as it is.
// The autostart checks therefore ignore case only for plain letters: "C:/Prog/App.EXE /tray"
// becomes "c:/prog/app.exe /tray".
std::string lower_text(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Appends one action to the end of the menu, so the order of calls in CreateTray is the order the
// user sees. The hint becomes both the tooltip and the status tip. A checkable item shows a tick,
// which the click handlers read back with isChecked.
QAction* menu_item(QMenu* menu, const char* name, const char* caption, const char* hint = "",
                   bool checkable = false) {
  QAction* a = menu->addAction(QString::fromLatin1(caption));
  a->setObjectName(QLatin1String(name));
  a->setToolTip(QString::fromLatin1(hint));
  a->setStatusTip(QString::fromLatin1(hint));
  a->setCheckable(checkable);
  return a;
}

}  // namespace

// Builds both tray icons from one image. Index 0 is the application icon loaded from the program
// folder and index 1 is a grey copy of it. Each is kept as a QImage for TrayImage and as a QIcon
// for the tray and the window.
void TVelmoDriveSettingsForm::CreateTray() {
  FTrayImageData[0] = ApplicationIconImage(QString::fromStdString(platform::folders::program_dir()));
  FTrayImageData[1] = GreyTrayImage(FTrayImageData[0]);
  FTrayImages[0] = QIcon(QPixmap::fromImage(FTrayImageData[0]));
  FTrayImages[1] = QIcon(QPixmap::fromImage(FTrayImageData[1]));
  setWindowIcon(FTrayImages[0]);

  // The tray icon and its menu are both parented to this form, so Qt deletes them with it.
  tiTray = new QSystemTrayIcon(this);
  tiTray->setObjectName(QStringLiteral("tiTray"));
  tiTray->setToolTip(QString::fromLatin1(kApplicationTitle));
  pmTray = new QMenu(this);
  pmTray->setObjectName(QStringLiteral("pmTray"));
  // Browse Drive is made the menu's default action, the same target a click on the icon reaches
  // once a drive exists.
  mnBrowse = menu_item(pmTray, "mnBrowse", "Browse Drive");
  pmTray->setDefaultAction(mnBrowse);
  mnSearchDrive = menu_item(pmTray, "mnSearchDrive", "Search Drive");
  pmTray->addSeparator();
  mnRefreshFolders = menu_item(pmTray, "mnRefreshFolders", "Refresh now", "Refresh cached folders' file lists");
  mnStartStop = menu_item(pmTray, "mnStartStop", "Start Drive");
  pmTray->addSeparator();
  mnUploads = menu_item(pmTray, "mnUploads", "Manage uploads", "Manage current uploads.");
  pmTray->addSeparator();
  mnHideUploads = menu_item(pmTray, "mnHideUploads", "Hide uploads", "Don't show the uploads window.", true);
  mnShowOverlays =
      menu_item(pmTray, "mnShowOverlays", "Show overlay icons", "Show file status overlay in Windows Explorer.", true);
  mnEnableLogging = menu_item(pmTray, "mnEnableLogging", "Enable logging", "Enable logging.", true);
  mnBrowseLogsFolder = menu_item(pmTray, "mnBrowseLogsFolder", "Browse logs folder", "Browse logs folder.");
  pmTray->addSeparator();
  mnAutostart = menu_item(pmTray, "mnAutostart", "Start with Windows", "", true);
  mnSettings = menu_item(pmTray, "mnSettings", "Settings", "Show Velmo Drive settings.");
  pmTray->addSeparator();
  mnAbout = menu_item(pmTray, "mnAbout", "About...");
  mnHelp = menu_item(pmTray, "mnHelp", "Wiki/Help");
  // This separator is kept in a field so pmTrayPopup can hide it together with mnSignOut when no
  // account is stored.
  seSignOut = pmTray->addSeparator();
  seSignOut->setObjectName(QStringLiteral("seSignOut"));
  mnSignOut = menu_item(pmTray, "mnSignOut", "Sign Out");
  pmTray->addSeparator();
  mnExit = menu_item(pmTray, "mnExit", "Exit");
  tiTray->setContextMenu(pmTray);

  // The menu's state is rebuilt just before each showing, so its ticks and enabled items reflect
  // the drives and settings at that moment, not at construction.
  connect(pmTray, &QMenu::aboutToShow, this, [this] { pmTrayPopup(); });
  // Only a single click (Trigger) or a double click calls tiTrayClick. Other reasons, such as the
  // context request, are left to the context menu set above.
  connect(tiTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) tiTrayClick();
  });
  // A click on a balloon goes wherever FBalloonClick points, which is the target the most recent
  // ShowNotificationNow set.
  connect(tiTray, &QSystemTrayIcon::messageClicked, this, [this] { tiTrayBalloonClick(); });
  connect(mnBrowse, &QAction::triggered, this, [this] { mnBrowseClick(); });
  connect(mnSearchDrive, &QAction::triggered, this, [this] { mnSearchDriveClick(); });
  connect(mnRefreshFolders, &QAction::triggered, this, [this] { mnRefreshFoldersClick(); });
  connect(mnStartStop, &QAction::triggered, this, [this] { mnStartStopClick(); });
  connect(mnUploads, &QAction::triggered, this, [this] { mnUploadsClick(); });
  connect(mnHideUploads, &QAction::triggered, this, [this] { mnHideUploadsClick(); });
  connect(mnShowOverlays, &QAction::triggered, this, [this] { mnShowOverlaysClick(); });
  connect(mnEnableLogging, &QAction::triggered, this, [this] { mnEnableLoggingClick(); });
  connect(mnBrowseLogsFolder, &QAction::triggered, this, [this] { mnBrowseLogsFolderClick(); });
  connect(mnAutostart, &QAction::triggered, this, [this] { mnAutostartClick(); });
  connect(mnSettings, &QAction::triggered, this, [this] { mnSettingsClick(); });
  connect(mnAbout, &QAction::triggered, this, [this] { mnAboutClick(); });
  connect(mnHelp, &QAction::triggered, this, [this] { mnHelpClick(); });
  connect(mnSignOut, &QAction::triggered, this, [this] { mnSignOutClick(); });
  connect(mnExit, &QAction::triggered, this, [this] { mnExitClick(); });

  // The icon stays for the whole run; where no tray runs yet, it appears once one starts.
  tiTray->setIcon(FTrayImages[1]);
  tiTray->show();
}

// Any index other than 0 selects the grey image, so TrayImage(0) gives the colour icon and both
// TrayImage(7) and TrayImage(-1) give the grey one.
QImage TVelmoDriveSettingsForm::TrayImage(int Index) const { return FTrayImageData[Index == 0 ? 0 : 1]; }

// True only when this icon has been shown and a system tray is available right now.
// ShowNotificationNow uses it to log balloon text that no tray could display.
bool TVelmoDriveSettingsForm::HasTray() const {
  return tiTray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

// Uses the same mapping as TrayImage: 0 stays 0 and any other value becomes 1. FTrayImageIndex
// records which icon is on display.
void TVelmoDriveSettingsForm::SetTrayImage(int Index) {
  FTrayImageIndex = Index == 0 ? 0 : 1;
  tiTray->setIcon(FTrayImages[FTrayImageIndex]);
}

// Brings the sign-in label and link, the tray icon, the menu and the cache timer in line with the
// session and the mounted drives. The drive branch runs second and overrides the session text:
// when nothing is mounted, the label reads "Drive not started." and the link offers Start Drive,
// whatever the sign-in state.
void TVelmoDriveSettingsForm::EnableControls() {
  lbSignInOut->setEnabled(true);
  if (IsSignedIn()) {
    // An empty user name gives plain "Signed in."; otherwise the name is inserted into the text.
    const std::string name = LockSession()->UserInfo.Name;
    lbSigned->setText(name.empty() ? QStringLiteral("Signed in.")
                                   : QStringLiteral("Signed in as %1.").arg(QString::fromStdString(name)));
    lbSignInOut->setText(QStringLiteral("<a href=\"SignOut\">Sign Out</a>"));
  } else {
    lbSigned->setText(QStringLiteral("Not signed in."));
    lbSignInOut->setText(QStringLiteral("<a href=\"SignIn\">Sign In</a>"));
  }
  if (HaveMountedDrives()) {
    SetTrayImage(0);
    mnStartStop->setText(QStringLiteral("Stop Drive"));
    mnBrowse->setEnabled(true);
    mnRefreshFolders->setEnabled(true);
    mnUploads->setEnabled(true);
    // 1800000 ms is 30 minutes. The cache-delete timer runs only while a drive is mounted and the
    // Cache.Delete setting is on, and it is stopped in every other case.
    tmCacheDelete->setInterval(1800000);
    if (DriveSettingsSnapshot().Cache.Delete)
      tmCacheDelete->start();
    else
      tmCacheDelete->stop();
  } else {
    lbSigned->setText(QStringLiteral("Drive not started."));
    lbSignInOut->setText(QStringLiteral("<a href=\"StartDrive\">Start Drive</a>"));
    SetTrayImage(1);
    mnStartStop->setText(QStringLiteral("Start Drive"));
    mnBrowse->setEnabled(false);
    mnRefreshFolders->setEnabled(false);
    mnUploads->setEnabled(false);
    tmCacheDelete->stop();
  }
  // Runs after both branches have set the link text, since that text differs by branch.
  CenterSignInLink();
}

// Recomputes the menu each time it opens rather than relying on EnableControls. The mount state
// sets the icon, the Start/Stop caption and four items, including Search Drive, which
// EnableControls leaves untouched. The stored login decides Sign Out, a settings copy sets three
// ticks, and autostart is read from the system.
void TVelmoDriveSettingsForm::pmTrayPopup() {
  const bool mounted = HaveMountedDrives();
  SetTrayImage(mounted ? 0 : 1);
  mnStartStop->setText(mounted ? QStringLiteral("Stop Drive") : QStringLiteral("Start Drive"));
  for (QAction* a : {mnBrowse, mnRefreshFolders, mnUploads, mnSearchDrive}) a->setEnabled(mounted);
  TLoginInfo login = LockSession()->LoginInfo;
  // Any stored user name, password or token counts as an account, so Sign Out appears even when
  // only a token remains.
  const bool account = !login.UserName.empty() || !login.Password.empty() || !login.AuthToken.empty();
  seSignOut->setVisible(account);
  mnSignOut->setVisible(account);
  // One copy of the settings is taken, so all three ticks come from the same read.
  const TDriveSettings s = DriveSettingsSnapshot();
  mnEnableLogging->setChecked(s.LoggingEnabled);
  mnShowOverlays->setChecked(s.ShowOverlayIcons);
  mnHideUploads->setChecked(s.HideUploadWindow);
  mnAutostart->setChecked(AutostartEnabled());
  // The overlay item is shown only when this machine-wide key exists. Its tick is still set above
  // in either case.
  mnShowOverlays->setVisible(RegKeyExists(platform::Registry::LocalMachine,
                                          "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                                          "ShellIconOverlayIdentifiers\\        Velmo Drive 0"));
}

// ---- Notifications -------------------------------------------------------------------------

void TVelmoDriveSettingsForm::ShowNotification(const std::string& Text, TNotifyType Kind) {
  if (Text.empty()) return;
  // Balloons are shown one at a time from the main thread, whichever thread asks.
  std::weak_ptr<bool> alive = FAlive;
  // FAlive is captured weakly. If the form is gone, or its flag is false, by the time the main
  // thread runs the task, the balloon is skipped instead of calling into the form.
  platform::post_to_main_thread([this, alive, Text, Kind] {
    if (auto a = alive.lock(); a && *a) ShowNotificationNow(Text, Kind);
  });
}

// Picks the balloon icon, and the action a later click on it takes, from Kind. The icon is Error
// unless Kind is neNone, neUploadNormal or an unlisted kind, which get Information.
// neDownloadError, neOtherError and neNone set no click target, so FBalloonClick keeps whatever an
// earlier balloon set.
void TVelmoDriveSettingsForm::ShowNotificationNow(const std::string& Text, TNotifyType Kind) {
  std::string text = NoticeLines(Text);
  platform::BalloonKind icon = platform::BalloonKind::Error;
  switch (Kind) {
    case neNone: icon = platform::BalloonKind::Information; break;
    case neCommon:
      FBalloonClick = TBalloonClick::ErrorClick;
      // The added line starts with "\r\n", so the hint appears on its own line in the balloon.
      text += "\r\nClick here to review settings.";
      break;
    case neDriveDisconnected: FBalloonClick = TBalloonClick::ErrorClick; break;
    case neDownloadError: break;
    case neUploadNormal:
      icon = platform::BalloonKind::Information;
      FBalloonClick = TBalloonClick::UploadClick;
      break;
    case neUploadError:
      FBalloonClick = TBalloonClick::UploadClick;
      text += "\r\nClick here to review uploads.";
      break;
    case neOtherError: break;
    default: icon = platform::BalloonKind::Information; break;
  }
  // With no tray to show the balloon, its text also goes to the log, flagged as an error when the
  // icon is Error.
  if (!HasTray()) DriveWriteLog(text, "notify", icon == platform::BalloonKind::Error);
  // Any exception from the balloon is swallowed, so a notification never throws out of the
  // main-thread task that runs it.
  try {
    platform::prompts()->balloon(kApplicationTitle, text, icon);
  } catch (...) {
  }
}

// TrayClick behaves like a click on the icon, ErrorClick opens the settings, and UploadClick opens
// the upload manager.
void TVelmoDriveSettingsForm::tiTrayBalloonClick() {
  switch (FBalloonClick) {
    case TBalloonClick::TrayClick: tiTrayClick(); break;
    case TBalloonClick::ErrorClick: tiTrayBalloonErrorClick(); break;
    case TBalloonClick::UploadClick: tiTrayBalloonUploadClick(); break;
  }
}

void TVelmoDriveSettingsForm::tiTrayBalloonErrorClick() { ShowSettings(); }

void TVelmoDriveSettingsForm::tiTrayBalloonUploadClick() { StartUploader(true); }

// ---- Clicks -----------------------------------------------------------------------------------

void TVelmoDriveSettingsForm::ShowSettings() {
  // Clears only the minimized bit and keeps any other state, such as maximized. It then raises and
  // activates the window, so a form hidden to the tray or minimized comes to the front.
  show();
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

// Checks only that a drive exists, not that it is mounted; mnBrowseClick also requires it to be
// mounted.
void TVelmoDriveSettingsForm::tiTrayClick() {
  if (!Drives.empty())
    BrowseDrive();
  else
    ShowSettings();
}

// Only the first entry in Drives is ever opened. Its drive letter selects the mount folder handed
// to the shell.
void TVelmoDriveSettingsForm::BrowseDrive() {
  if (Drives.empty()) return;
  ShellOpen(DriveMountFolder(Drives[0]->DriveLetter()));
}

void TVelmoDriveSettingsForm::mnBrowseClick() {
  if (!Drives.empty() && Drives[0]->IsMounted())
    BrowseDrive();
  else
    ShowSettings();
}

void TVelmoDriveSettingsForm::mnSearchDriveClick() { ShowSearch(); }

void TVelmoDriveSettingsForm::mnRefreshFoldersClick() { RefreshExplorerWindow({}); }

// Stopped is flipped first, but the action depends on the actual mount state rather than on the
// flag: if anything is mounted, everything is unmounted; otherwise everything is mounted.
void TVelmoDriveSettingsForm::mnStartStopClick() {
  Stopped = !Stopped;
  if (HaveMountedDrives())
    UnmountAll();
  else
    MountAll();
}

void TVelmoDriveSettingsForm::mnUploadsClick() {
  StartUploader(true);
  close();
}

// Qt toggles a checkable action before triggered fires, so isChecked already holds the new value.
// It is saved as "1" or "0" and copied into the in-memory settings.
void TVelmoDriveSettingsForm::mnHideUploadsClick() {
  const bool on = mnHideUploads->isChecked();
  WriteDriveValue("HideUploads", on ? "1" : "0");
  LockDriveSettings()->HideUploadWindow = on;
}

// The new value is set in memory, saved and applied. The open file windows are then asked to
// refresh, so the overlay change can show.
void TVelmoDriveSettingsForm::mnShowOverlaysClick() {
  const bool on = mnShowOverlays->isChecked();
  LockDriveSettings()->ShowOverlayIcons = on;
  WriteDriveValue("ShowOverlayIcons", on ? "1" : "0");
  ApplyDriveOptions();
  RefreshExplorerWindow({});
}

// The in-memory value is changed before it is saved and before ApplyDriveOptions runs.
void TVelmoDriveSettingsForm::mnEnableLoggingClick() {
  const bool on = mnEnableLogging->isChecked();
  LockDriveSettings()->LoggingEnabled = on;
  WriteDriveValue("LoggingEnabled", on ? "1" : "0");
  ApplyDriveOptions();
  // The upload program reads its settings again.
  platform::messages::broadcast(VelmoSettingsMessage, 0, 0);
}

void TVelmoDriveSettingsForm::mnBrowseLogsFolderClick() { ShellOpen(LogsFolder()); }

// The command autostart should hold: the full path of the running program, quoted by
// quote_exec_argument, followed by " /tray". For example, folder C:/Velmo and file Drive.exe give
// the quoted C:/Velmo/Drive.exe followed by " /tray".
std::string TVelmoDriveSettingsForm::ExpectedAutostartCommand() {
  return platform::autostart::quote_exec_argument(platform::folders::program_dir() + "/" +
                                                  platform::folders::program_file_name()) +
         " /tray";
}

// True only when the stored command equals the expected one, ignoring ASCII case, and
// DoNotStartWithWindows parses to nothing or to 0. An entry that points at a copy of the program
// in another folder counts as off.
bool TVelmoDriveSettingsForm::AutostartEnabled() {
  const auto command = platform::autostart::read_command(kApplicationTitle);
  return command && lower_text(*command) == lower_text(ExpectedAutostartCommand()) &&
         ParseDriveNumber(ReadDriveValue("DoNotStartWithWindows")).value_or(0) == 0;
}

// Rewrites the autostart entry when it is missing or differs, for example after the program runs
// from another folder. It does not rewrite when the user opted out through DoNotStartWithWindows,
// and it never removes an entry.
void TVelmoDriveSettingsForm::CheckAutostart() {
  const auto command = platform::autostart::read_command(kApplicationTitle);
  const std::string expected = ExpectedAutostartCommand();
  if ((!command || lower_text(*command) != lower_text(expected)) &&
      ParseDriveNumber(ReadDriveValue("DoNotStartWithWindows")).value_or(0) == 0)
    platform::autostart::write_command(kApplicationTitle, expected);
}

// Writes or removes the entry and the opt-out value together, so AutostartEnabled and
// CheckAutostart agree with the choice. The tick is then re-read from the system, so a write that
// did not take effect shows as unticked.
void TVelmoDriveSettingsForm::mnAutostartClick() {
  if (mnAutostart->isChecked()) {
    platform::autostart::write_command(kApplicationTitle, ExpectedAutostartCommand());
    DeleteDriveValue("DoNotStartWithWindows");
  } else {
    platform::autostart::remove(kApplicationTitle);
    WriteDriveValue("DoNotStartWithWindows", "1");
  }
  mnAutostart->setChecked(AutostartEnabled());
}

void TVelmoDriveSettingsForm::mnSettingsClick() { ShowSettings(); }

void TVelmoDriveSettingsForm::mnAboutClick() {
  // Owned by the window and modeless; it frees itself when closed.
  auto* about = new TAboutForm(this);
  about->setAttribute(Qt::WA_DeleteOnClose);
  about->show();
}

void TVelmoDriveSettingsForm::mnHelpClick() { ShellOpen(LockSession()->WikiURL); }

// A failure is logged, not shown, and the caller continues; lbSignInOutClick still unmounts after
// a failed sign-out.
void TVelmoDriveSettingsForm::mnSignOutClick() {
  try {
    SignOutAndForget();
  } catch (const std::exception& e) {
    DriveWriteLog(std::string("Sign-out failed: ") + e.what(), "signin", true);
  }
}

// The action follows the session rather than the link text. When signed in, it signs out and then
// unmounts; otherwise it mounts every drive.
void TVelmoDriveSettingsForm::lbSignInOutClick() {
  if (IsSignedIn()) {
    mnSignOutClick();
    UnmountAll();
  } else {
    MountAll();
  }
}

// Both ending flags are set first. One pass over pending events then handles queued work with the
// flags already set, before the uploader is closed and the form closes.
void TVelmoDriveSettingsForm::mnExitClick() {
  FEnding = true;
  DrivesStopping = true;
  QCoreApplication::processEvents();
  CloseUploader();
  close();  // accepted while DrivesStopping: the program ends
}

// Sets the same flags as Exit but skips the event pass, the uploader and close(). Ending is left
// to OnTerminate when one is set; when none is set, nothing more happens.
void TVelmoDriveSettingsForm::Terminate() {
  FEnding = true;
  DrivesStopping = true;
  if (OnTerminate) OnTerminate();
}

// ---- Spreadsheet options ------------------------------------------------------------------

void TVelmoDriveSettingsForm::WriteExcelOptions() {
  // When no version is found, nothing is written and FExcelOptionsKey keeps its previous value.
  // Version "16" gives a key ending in "16.0" followed by the options path. Each flag records
  // whether its write returned 0, so RemoveExcelOptions removes only those values.
  const std::string version = ExcelVersion();
  if (version.empty()) return;
  FExcelOptionsKey = "Software\\Microsoft\\Office\\" + version + ".0\\Excel\\Options";
  FExcelQFE = RegWriteDWORD(HKCU, FExcelOptionsKey, "QFE_Saskatchewan", 1) == 0;
  FExcelNetworkResiliency = RegWriteDWORD(HKCU, FExcelOptionsKey, "NetworkResiliency", 1) == 0;
  FExcelPivotTableNetworkResiliency = RegWriteDWORD(HKCU, FExcelOptionsKey, "PivotTableNetworkResiliency", 1) == 0;
}

// Undoes only the values WriteExcelOptions recorded as written. With an empty key, it does
// nothing.
void TVelmoDriveSettingsForm::RemoveExcelOptions() {
  if (FExcelOptionsKey.empty()) return;
  if (FExcelQFE) RegRemoveValue(HKCU, FExcelOptionsKey, "QFE_Saskatchewan");
  if (FExcelNetworkResiliency) RegRemoveValue(HKCU, FExcelOptionsKey, "NetworkResiliency");
  if (FExcelPivotTableNetworkResiliency) RegRemoveValue(HKCU, FExcelOptionsKey, "PivotTableNetworkResiliency");
}
