// TVelmoControlPanelForm's settings pages: filling them from the registry, the rules that
// keep the fields consistent, and "OK".
#include "client/aes.h"
#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api_settings.h"
#include "client/velmoapps_common.h"
#include "controlpanel/control_panel.h"
#include "controlpanel/tool_launcher.h"
#include "platform/prompts.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QAction>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstdlib>


namespace {

// All settings on these pages are values under kTarvikKey in the current user's hive.
std::string Read(const char* Name) { return RegReadString(platform::Registry::CurrentUser, kTarvikKey, Name); }

// Swallows any exception, so OK continues through the remaining writes even if one fails.
void Write(const char* Name, const std::string& Value) {
  try {
    RegWriteString(platform::Registry::CurrentUser, kTarvikKey, Name, Value);
  } catch (...) {
    // Failed writes are not reported.
  }
}

std::string Text(const QLineEdit* Edit) { return Edit->text().toStdString(); }
// Unparsable text gives Default; for example, "abc" with Default 4 gives 4.
int IntOf(const QLineEdit* Edit, int Default) { return StrToIntDef(ascii::trim(Text(Edit)), Default); }
std::string Flag(const QCheckBox* Box) { return Box->isChecked() ? "1" : "0"; }
void SetText(QLineEdit* Edit, const std::string& Value) { Edit->setText(QString::fromStdString(Value)); }

// Returns whether the desktop accepted the URL; the callers here ignore it.
bool OpenFolder(const std::string& Folder) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(Folder)));
}

}  // namespace

// The text is checked by hand before strtoll, so partial numbers are rejected. For example, " -12
// " gives -12, while "+", "1.5" and "12a" give Default. A value such as "3000000000" passes the
// digit check but exceeds INT_MAX, so it also gives Default.
int StrToIntDef(const std::string& Text, int Default) {
  const std::string t = ascii::trim(Text);
  if (t.empty()) return Default;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return Default;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return Default;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return Default;
  return static_cast<int>(v);
}

// mkpath also creates any missing parent folders; its result is ignored, and the path is returned
// either way.
std::string TVelmoControlPanelForm::SyncLogsFolder() {
  const std::string folder = LogsFolder() + "/Velmo.Sync";
  QDir().mkpath(QString::fromStdString(folder));
  return folder;
}

// Runs on every showing and on every opening of the tray menu. Values are loaded first, and each
// rule runs after them, so enable states match the loaded values.
void TVelmoControlPanelForm::GetSettingsAdjustUI() {
  const std::string& folder = FOptions.ProgramFolder;
  // 1. Tools, tabs and menus.
  for (const TToolEntry& tool : ControlPanelTools()) {
    const bool exists = ToolExists(folder, tool.ExeName);
    // For an entry with EnabledByFile, the enabled state also follows the file's existence;
    // otherwise only visibility does.
    QAction* item = ToolItems[tool.MenuName];
    item->setVisible(exists);
    if (tool.EnabledByFile) item->setEnabled(exists);
  }
  const bool showDav = SessionSnapshot().ShowVelmoDAV;
  pcControl->setTabVisible(cpVelmoSync, ToolExists(folder, kSyncExe));
  pcControl->setTabVisible(cpVelmoDav, showDav);
  miVelmoDAV->menuAction()->setVisible(showDav);

  // 2. Connection.
  LoadLoginInfo();
  // The snapshot is read after LoadLoginInfo, so the page shows what that load left in the
  // session.
  const TInternetConnection c = SessionSnapshot().InternetConnection;
  cbAccessType->setCurrentIndex(static_cast<int>(c.AccessType));
  SetText(edProxyHost, c.Proxy.Host);
  SetText(edProxyPort, c.Proxy.Port);
  ckProxyAuth->setChecked(c.Proxy.UseAuth);
  SetText(edProxyUsername, c.Proxy.Username);
  SetText(edProxyPassword, c.Proxy.Password);
  cbAccessTypeChange();
  ckProxyAuthClick();

  // 3. Sync.
  ckSyncEncrypt->setChecked(Read("SyncEncrypt") == "1");
  ckSyncDecrypt->setChecked(Read("SyncDecrypt") == "1");
  SetText(edSyncEncrypt, UnprotectText(Read("SyncEncryptKey")));
  ckSyncLog->setChecked(Read("SyncLogDisabled") != "1");
  ckSyncRetry->setChecked(Read("SyncRetry") == "1");
  // A missing or non-numeric count shows as 3.
  SetText(edSyncRetry, std::to_string(StrToIntDef(Read("SyncRetryCount"), 3)));
  ckSyncMetaSync->setChecked(Read("SyncMetaSync") == "1");
  // Re-enabled first, so a disabling from an earlier showing does not stick once the monitor tool
  // exists.
  ckSyncMonitor->setEnabled(true);
  ckSyncMonitor->setChecked(Read("SyncMonitor") == "1");
  if (!ToolExists(folder, kSyncMonitorExe)) {
    ckSyncMonitor->setChecked(false);
    ckSyncMonitor->setEnabled(false);
  }
  ckSyncRetryClick();

  // 4. Limits.
  ckLimitDownload->setChecked(Read("LimitDownloadByteRate") == "1");
  ckLimitUpload->setChecked(Read("LimitUploadByteRate") == "1");
  SetText(edLimitDownload, std::to_string(StrToIntDef(Read("DownloadByteRate"), 500)));
  SetText(edLimitUpload, std::to_string(StrToIntDef(Read("UploadByteRate"), 500)));
  SetText(edTransfers, std::to_string(StrToIntDef(Read("ParallelTransfers"), 3)));
  ckLimitDownloadClick();
  ckLimitUploadClick();

  // 5. Multi-stream: the boxes (and their rules), then the stored values as stored.
  ckMStreamDownload->setChecked(Read("MultiStreamDownload") == "1");
  ckMStreamDownloadDrive->setChecked(Read("MultiStreamDownloadDrive") == "1");
  ckMStreamUpload->setChecked(Read("MultiStreamUpload") == "1");
  ckMStreamUploadDrive->setChecked(Read("MultiStreamUploadDrive") == "1");
  // The rules run before the stored values are written into the fields. A stored size below the
  // minimum, such as 50, therefore still shows as 50 and is not raised.
  ckMStreamDownloadClick();
  ckMStreamUploadClick();
  SetText(edDownloadPartSize, std::to_string(StrToIntDef(Read("MultiStreamDownloadSize"), 150)));
  SetText(edDownloadParts, std::to_string(StrToIntDef(Read("MultiStreamDownloadCount"), 4)));
  SetText(edUploadPartSize, std::to_string(StrToIntDef(Read("MultiStreamUploadSize"), 100)));
  SetText(edUploadParts, std::to_string(StrToIntDef(Read("MultiStreamUploadCount"), 4)));
}

void TVelmoControlPanelForm::FormShow() {
  GetSettingsAdjustUI();
  // The snapshot is taken after loading, so OK saves the connection only if the user edited it
  // after this showing.
  FConnectionSnapshot = ConnectionFromPage();
}

TInternetConnection TVelmoControlPanelForm::ConnectionFromPage() const {
  TInternetConnection c;
  // currentIndex is -1 when the combo has no selection; the clamp maps that case to the first
  // access type.
  c.AccessType = static_cast<TInternetAccessType>(std::max(0, cbAccessType->currentIndex()));
  c.Proxy.Host = Text(edProxyHost);
  c.Proxy.Port = Text(edProxyPort);
  c.Proxy.UseAuth = ckProxyAuth->isChecked();
  c.Proxy.Username = Text(edProxyUsername);
  c.Proxy.Password = Text(edProxyPassword);
  return c;
}

void TVelmoControlPanelForm::btOkClick() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const TInternetConnection c = ConnectionFromPage();
  const TInternetConnection& s = FConnectionSnapshot;
  // Any one differing field counts as a change. Only a changed connection is saved and triggers
  // the relaunch message; the snapshot is then updated to match.
  const bool changed = c.AccessType != s.AccessType || c.Proxy.Host != s.Proxy.Host ||
                       c.Proxy.Port != s.Proxy.Port || c.Proxy.UseAuth != s.Proxy.UseAuth ||
                       c.Proxy.Username != s.Proxy.Username || c.Proxy.Password != s.Proxy.Password;
  if (changed) {
    LockSession()->InternetConnection = c;
    SaveInternetSettings();
    FConnectionSnapshot = c;
    platform::prompts()->message_box(
        QApplication::applicationDisplayName().toStdString(),
        "Changed Internet Connection settings will take effect after relaunching open Velmo Apps.",
        platform::MessageButtons::Ok, platform::MessageIcon::Information);
  }

  Write("SyncEncrypt", Flag(ckSyncEncrypt));
  Write("SyncDecrypt", Flag(ckSyncDecrypt));
  // The key is stored through ProtectText and read back through UnprotectText in
  // GetSettingsAdjustUI.
  Write("SyncEncryptKey", ProtectText(Text(edSyncEncrypt)));
  // Stored inverted: a checked box writes "0" to SyncLogDisabled.
  Write("SyncLogDisabled", ckSyncLog->isChecked() ? "0" : "1");
  Write("SyncRetry", Flag(ckSyncRetry));
  Write("SyncRetryCount", std::to_string(IntOf(edSyncRetry, 3)));
  Write("SyncMetaSync", Flag(ckSyncMetaSync));
  Write("SyncMonitor", Flag(ckSyncMonitor));
  Write("LimitDownloadByteRate", Flag(ckLimitDownload));
  Write("LimitUploadByteRate", Flag(ckLimitUpload));
  // Unparsable text is saved as that field's default here; for example, "abc" for parallel
  // transfers saves 1.
  Write("DownloadByteRate", std::to_string(IntOf(edLimitDownload, 0)));
  Write("UploadByteRate", std::to_string(IntOf(edLimitUpload, 0)));
  Write("ParallelTransfers", std::to_string(IntOf(edTransfers, 1)));
  Write("MultiStreamDownload", Flag(ckMStreamDownload));
  Write("MultiStreamDownloadDrive", Flag(ckMStreamDownloadDrive));
  Write("MultiStreamDownloadSize", std::to_string(IntOf(edDownloadPartSize, 150)));
  Write("MultiStreamDownloadCount", std::to_string(IntOf(edDownloadParts, 4)));
  Write("MultiStreamUpload", Flag(ckMStreamUpload));
  Write("MultiStreamUploadDrive", Flag(ckMStreamUploadDrive));
  Write("MultiStreamUploadSize", std::to_string(IntOf(edUploadPartSize, 100)));
  Write("MultiStreamUploadCount", std::to_string(IntOf(edUploadParts, 4)));

  // Both broadcasts are sent after every write, so any receiver that reads the registry sees the
  // new values.
  platform::messages::broadcast(TarvikSpeedLimit, ApplicationWindow(), 0);
  platform::messages::broadcast(VelmoSettingsMessage, 0, 0);

  ApplySyncMonitorAutostart(FOptions.ProgramFolder, ckSyncMonitor->isChecked());
  QApplication::restoreOverrideCursor();
  hide();
}

void TVelmoControlPanelForm::btCancelClick() { hide(); }

void TVelmoControlPanelForm::btSyncLogsClick() { OpenFolder(SyncLogsFolder()); }

void TVelmoControlPanelForm::btAllLogsClick() { OpenFolder(LogsFolder()); }

// ---- Field rules -------------------------------------------------------------------------

void TVelmoControlPanelForm::cbAccessTypeChange() {
  // Host and port are editable only for the proxy access type.
  const bool manual = cbAccessType->currentIndex() == atProxy;
  edProxyHost->setEnabled(manual);
  edProxyPort->setEnabled(manual);
}

void TVelmoControlPanelForm::ckProxyAuthClick() {
  edProxyUsername->setEnabled(ckProxyAuth->isChecked());
  edProxyPassword->setEnabled(ckProxyAuth->isChecked());
}

void TVelmoControlPanelForm::ckLimitDownloadClick() { edLimitDownload->setEnabled(ckLimitDownload->isChecked()); }

void TVelmoControlPanelForm::ckLimitUploadClick() { edLimitUpload->setEnabled(ckLimitUpload->isChecked()); }

void TVelmoControlPanelForm::edLimitDownloadChange() {
  const std::string t = ascii::trim(Text(edLimitDownload));
  // Unchecks only for empty text or an exact "0"; "00" leaves the box checked.
  if (t == "0" || t.empty()) ckLimitDownload->setChecked(false);
}

void TVelmoControlPanelForm::edLimitUploadChange() {
  // Unchecks for anything that does not parse to a nonzero integer, such as "abc", "00" or an
  // empty field.
  if (StrToIntDef(Text(edLimitUpload), 0) == 0) ckLimitUpload->setChecked(false);
}

void TVelmoControlPanelForm::edTransfersChange() {
  // Only an exact "0" is replaced by "1"; "00" or an empty field is left as typed.
  if (ascii::trim(Text(edTransfers)) == "0") edTransfers->setText(QStringLiteral("1"));
}

// Raises the fields even when the box is off. For example, a size of "90" with minimum 150 becomes
// "150", and an empty count becomes "2". The drive box stays usable only while multi-stream is on
// and the drive tool exists; otherwise it is also unchecked.
void TVelmoControlPanelForm::ApplyMultiStreamRule(QCheckBox* Box, QCheckBox* DriveBox, QLineEdit* Size,
                                                  QLineEdit* Count, int MinSize) {
  const bool on = Box->isChecked();
  Size->setEnabled(on);
  Count->setEnabled(on);
  const bool drive = on && ToolExists(FOptions.ProgramFolder, kDriveExe);
  DriveBox->setEnabled(drive);
  if (!drive) DriveBox->setChecked(false);
  if (IntOf(Size, 0) < MinSize) SetText(Size, std::to_string(MinSize));
  if (IntOf(Count, 0) < kMinPartCount) SetText(Count, std::to_string(kMinPartCount));
}

void TVelmoControlPanelForm::ckMStreamDownloadClick() {
  ApplyMultiStreamRule(ckMStreamDownload, ckMStreamDownloadDrive, edDownloadPartSize, edDownloadParts,
                       kMinDownloadPartSize);
}

void TVelmoControlPanelForm::ckMStreamUploadClick() {
  ApplyMultiStreamRule(ckMStreamUpload, ckMStreamUploadDrive, edUploadPartSize, edUploadParts,
                       kMinUploadPartSize);
}

void TVelmoControlPanelForm::edDownloadPartSizeExit() {
  // For example, leaving a download size of 100 (below the minimum of 150) turns download
  // multi-stream off.
  if (IntOf(edDownloadPartSize, 0) < kMinDownloadPartSize) ckMStreamDownload->setChecked(false);
}

void TVelmoControlPanelForm::edDownloadPartsExit() {
  if (IntOf(edDownloadParts, 0) < kMinPartCount) ckMStreamDownload->setChecked(false);
}

void TVelmoControlPanelForm::edUploadPartSizeExit() {
  if (IntOf(edUploadPartSize, 0) < kMinUploadPartSize) ckMStreamUpload->setChecked(false);
}

void TVelmoControlPanelForm::edUploadPartsExit() {
  if (IntOf(edUploadParts, 0) < kMinPartCount) ckMStreamUpload->setChecked(false);
}

void TVelmoControlPanelForm::edSyncRetryChange() {
  // Only an exact "0" unchecks retrying.
  if (ascii::trim(Text(edSyncRetry)) == "0") ckSyncRetry->setChecked(false);
}

void TVelmoControlPanelForm::ckSyncRetryClick() { edSyncRetry->setEnabled(ckSyncRetry->isChecked()); }
