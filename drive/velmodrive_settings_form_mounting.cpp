// Mounting all drives, unmounting them and the folder refresh of open file windows, as the
// window's menu, link and messages call them. These bodies keep the window's state right
// (Mounting, Stopped, DrivesStopping, what the controls show) around the drive objects'
// own Mount and Unmount; signing in before mounting belongs to the drive objects' side.
#include "drive/velmodrive_settings_form.h"

#include "client/tarvik_api_session.h"
#include "drive/uploader_launch.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QTreeWidget>

void TVelmoDriveSettingsForm::MountAll() {
  if (Mounting) return;
  Mounting = true;
  SetTrayImage(1);
  lvDrives->setEnabled(false);
  miDriveEdit->setEnabled(false);
  mnStartStop->setEnabled(false);
  mnStartStop->setText(QStringLiteral("Starting..."));
  lbSigned->setText(QStringLiteral("Starting drive..."));
  mnBrowse->setEnabled(true);
  mnRefreshFolders->setEnabled(true);
  mnUploads->setEnabled(false);
  lbSignInOut->setEnabled(false);
  try {
    lbSigned->setText(QStringLiteral("Mounting drive(s)..."));
    const std::string user = LockSession()->UserInfo.UserName;
    for (auto& drive : Drives) {
      QString folder = QString::fromStdString(drive->DriveFolder());
      folder.replace(QStringLiteral("%CloudUserName%"), QString::fromStdString(user), Qt::CaseInsensitive);
      drive->SetDriveFolder(folder.toStdString());
      if (!drive->IsMounted()) drive->Mount();
      QCoreApplication::processEvents();
    }
  } catch (...) {
  }
  lvDrives->setEnabled(true);
  miDriveEdit->setEnabled(!lvDrives->selectedItems().isEmpty());
  SetTrayImage(0);
  mnStartStop->setEnabled(true);
  EnableControls();
  if (HaveMountedDrives()) StartUploader(false);
  Mounting = false;
  DrivesStopping = false;
  Stopped = false;
}

void TVelmoDriveSettingsForm::UnmountAll() {
  if (Mounting) return;
  DrivesStopping = true;
  Stopped = true;
  for (auto& drive : Drives) drive->Unmount();
  EnableControls();
  CloseUploader();
}

bool TVelmoDriveSettingsForm::HaveMountedDrives() {
  for (auto& drive : Drives) {
    if (drive->IsMounted()) return true;
    QCoreApplication::processEvents();
  }
  return false;
}

// Open file windows refresh themselves on this desktop; the drive's part (marking the
// shown folders stale) comes with the folder refresh.
void TVelmoDriveSettingsForm::RefreshExplorerWindow(const std::string& FolderId) {
  DriveWriteLog("Refresh of open folders asked" + (FolderId.empty() ? std::string() : " for " + FolderId),
                "refresh");
}
