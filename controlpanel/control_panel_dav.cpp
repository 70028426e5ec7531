// TVelmoControlPanelForm's WebDAV actions: the check, browsing and mapping the account's
// WebDAV address.
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "controlpanel/control_panel.h"
#include "controlpanel/map_drive.h"
#include "controlpanel/velmodav_utils.h"
#include "platform/network_drives.h"
#include "platform/prompts.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QDesktopServices>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

namespace {

// Used as the caption of the WebDAV message boxes.
std::string ApplicationTitle() { return QApplication::applicationDisplayName().toStdString(); }

// Both a negative server answer and a missing endpoint end in this same message.
void NotEnabled(const std::string& Caption) {
  platform::prompts()->message_box(Caption, "VelmoDAV (WebDAV) access is not enabled for your account.",
                                   platform::MessageButtons::Ok, platform::MessageIcon::Information);
}

std::string Trim(const QString& Text) { return Text.trimmed().toStdString(); }

}  // namespace

// A failed request counts as "not enabled", so the user sees the not-enabled message in that case
// too. The block destroys the client before any message box appears.
bool TVelmoControlPanelForm::CheckVelmoDAVEnabled() {
  bool enabled = false;
  {
    TTarvik client;
    TExtraOptionsInfo info;
    if (client.GetExtraOptionsInfo(info)) enabled = info.VelmoDAVEnabled;
  }
  if (!enabled) NotEnabled("Velmo Tools");
  return enabled;
}

// The check runs on the main thread, so the button is disabled and a wait cursor shown until it
// returns. Only success is reported here, because CheckVelmoDAVEnabled already reports failure.
void TVelmoControlPanelForm::btWDCheckClick() {
  btWDCheck->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (CheckVelmoDAVEnabled())
    platform::prompts()->message_box(ApplicationTitle(),
                                     "Congratulations, you have VelmoDAV (WebDAV) enabled for your account.",
                                     platform::MessageButtons::Ok, platform::MessageIcon::Information);
  QApplication::restoreOverrideCursor();
  btWDCheck->setEnabled(true);
}

// Returns nothing; callers read the endpoint back from SessionSnapshot afterwards.
void TVelmoControlPanelForm::GetVelmoDAVEndpoint() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  {
    TTarvik client;
    client.GetVelmoDAVEndpoint();
  }
  QApplication::restoreOverrideCursor();
}

// The endpoint is fetched only when the session has none yet. If it is still empty after the
// fetch, the method shows the message and returns false. With ShowDialog, the map-drive form
// serves as an address editor with its drive list hidden. On cancel it returns false, but Path
// still holds the computed address. On OK, Path becomes the trimmed edited text, which may be
// empty.
bool TVelmoControlPanelForm::GetVelmoDAVPath(bool ShowDialog, std::string& Path) {
  if (SessionSnapshot().DAVEndpoint.empty()) GetVelmoDAVEndpoint();
  const std::string endpoint = SessionSnapshot().DAVEndpoint;
  if (endpoint.empty()) {
    NotEnabled(ApplicationTitle());
    return false;
  }
  Path = VelmoDAVNetworkPath(endpoint, WindowsVersion());
  if (!ShowDialog) return true;
  TMapDriveForm form(this);
  form.setWindowTitle(QStringLiteral("VelmoDAV Address"));
  form.lbDrives->hide();
  form.cbDrives->hide();
  form.setFixedHeight(140);
  form.edDAVEndpoint->setText(QString::fromStdString(Path));
  if (form.exec() != QDialog::Accepted) return false;
  Path = Trim(form.edDAVEndpoint->text());
  return true;
}

void TVelmoControlPanelForm::miVelmoDAVOpenClick() {
  std::string path;
  if (!CheckVelmoDAVEnabled() || !GetVelmoDAVPath(true, path) || path.empty()) return;
  // The file manager opens WebDAV folders by their dav:// or davs:// address.
  auto url = platform::network_drives::url_from_network_path(path);
  if (!url) return;
  std::string location = *url;
  if (location.rfind("https://", 0) == 0) location = "davs://" + location.substr(8);
  else location = "dav://" + location.substr(7);
  QDesktopServices::openUrl(QUrl(QString::fromStdString(location)));
}

void TVelmoControlPanelForm::miVelmoDAVMapClick() {
  std::string path;
  // No address dialog here, because the map form below shows and edits the address itself.
  if (!CheckVelmoDAVEnabled() || !GetVelmoDAVPath(false, path) || path.empty()) return;
  TMapDriveForm form(this);
  form.edDAVEndpoint->setText(QString::fromStdString(path));
  // The free drive letters are filled in before the form is shown, so the user can pick one.
  form.FillDrives();
  if (form.exec() != QDialog::Accepted) return;
  path = Trim(form.edDAVEndpoint->text());
  const std::string drive = form.cbDrives->currentText().toStdString();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // No free letter: the mapping fails with its message like any other.
  if (MapNetworkDrive(drive, path, "", "")) {
    // The drive labels are written under the key derived from the address. Write failures are
    // swallowed, and the drive is still opened.
    const std::string key = DriveLabelKey(path);
    try {
      RegWriteString(platform::Registry::CurrentUser, key, "_LabelFromDesktopINI", "VelmoDAV");
      RegWriteString(platform::Registry::CurrentUser, key, "_LabelFromReg", "VelmoDAV");
    } catch (...) {
    }
    ShellOpen(DriveLetterFolder(drive));
  }
  QApplication::restoreOverrideCursor();
}

// Joins only a joinable thread, so a second call, or a call when no thread was started, does
// nothing.
void TVelmoControlPanelForm::WaitForRestore() {
  if (FRestoreThread.joinable()) FRestoreThread.join();
}

// The stop is requested before the join, so the join waits only until the restore notices its stop
// token.
void TVelmoControlPanelForm::StopRestore() {
  FRestoreStop.request_stop();
  WaitForRestore();
}
