// Mounting all drives, unmounting them and the folder refresh of open file windows, as the
// window's menu, link and messages call them. The signing in and the mounting are
// drive_mounting.h's; these bodies keep the window's state right around them (Mounting,
// Stopped, DrivesStopping, what the controls show) and give the drives the settings they
// mount with.
#include "drive/velmodrive_settings_form.h"

#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "drive/drive_mounting.h"
#include "drive/drive_upload_handoff.h"
#include "drive/uploader_launch.h"
#include "platform/prompts.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

std::shared_ptr<const TDriveOptions> TVelmoDriveSettingsForm::DriveOptions() {
  const TDriveSettings s = DriveSettingsSnapshot();
  auto options = std::make_shared<TDriveOptions>();
  options->MountRoot = MountRoot();
  options->CacheFolder = s.CacheFolder;
  options->FolderRefreshTimeout = s.FolderRefreshTimeout;
  options->LoggingEnabled = s.LoggingEnabled;
  options->ShowOverlayIcons = s.ShowOverlayIcons;
  // The drives call these from their handler threads too; the window may be gone by then
  // (handlers still running while the drives are freed), which FAlive tells.
  std::weak_ptr<bool> alive = FAlive;
  options->ShowNotification = [this, alive](const std::string& Text, TNotifyType Kind) {
    if (auto a = alive.lock(); a && *a) ShowNotification(Text, Kind);
    else DriveWriteLog(NoticeLines(Text), "notify", Kind != neNone && Kind != neUploadNormal);
  };
  options->ShowErrorMessage = [](const std::string& Text) {
    platform::prompts()->message_box(kApplicationTitle, Text, platform::MessageButtons::Ok,
                                     platform::MessageIcon::Error);
  };
  options->EndProgram = [this, alive] {
    if (auto a = alive.lock(); a && *a) Terminate();
  };
  options->Terminating = [] { return DrivesStopping.load(); };
  options->ExcludedByUser = [](const std::string& Name) { return UserExcludesUpload(Name); };
  return options;
}

void TVelmoDriveSettingsForm::ApplyDriveOptions() {
  const auto options = DriveOptions();
  for (auto& drive : Drives) drive->SetOptions(options);
}

std::vector<TDrive*> TVelmoDriveSettingsForm::DrivePointers() const {
  std::vector<TDrive*> drives;
  for (const auto& drive : Drives) drives.push_back(drive.get());
  return drives;
}

void TVelmoDriveSettingsForm::MountAll() {
  if (Mounting || FEnding) return;
  Mounting = true;
  // Mounting starts again: what stopped the drives before (Stop Drive, a sign-out, the
  // UnmountAll of a remount) no longer holds; a stop from now on ends this run.
  DrivesStopping = false;
  Stopped = false;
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
  tmTrayAnimation->start();
  QApplication::setOverrideCursor(Qt::WaitCursor);

  TMountFlags flags;
  flags.Stopped = Stopped;
  flags.DrivesStopping = DrivesStopping;
  TMountAllEvents events;
  events.Status = [this](const std::string& Text) { lbSigned->setText(QString::fromStdString(Text)); };
  events.Notify = [this](const std::string& Text, TNotifyType Kind) { ShowNotification(Text, Kind); };
  events.ProcessMessages = [] { QCoreApplication::processEvents(); };
  // The pause between sign-in attempts follows the client's clock (tests shorten it).
  events.Delay = [](unsigned Milliseconds) {
    DelayWithMessages(static_cast<unsigned>(
        TarvikClock()->PauseLength(std::chrono::milliseconds(Milliseconds)).count()));
  };
  // Stop Drive, a sign-out or Exit may come while the sign-in waits.
  events.Stopping = [this] { return Stopped || DrivesStopping; };
  try {
    TakeChangedCopiesToNewCacheFolder();
    ApplyDriveOptions();
    ::MountAll(DrivePointers(), flags, events);
  } catch (const std::exception& e) {
    DriveWriteLog(std::string("Mounting failed: ") + e.what(), "mount", true);
  }

  lvDrives->setEnabled(true);
  miDriveEdit->setEnabled(!lvDrives->selectedItems().isEmpty());
  tmTrayAnimation->stop();
  SetTrayImage(0);
  QApplication::restoreOverrideCursor();
  mnStartStop->setEnabled(true);
  EnableControls();
  if (HaveMountedDrives()) {
    StartUploader(false);
    HandOverChangedCopies();
  }
  Mounting = false;
  DrivesStopping = false;
  Stopped = false;
}

void TVelmoDriveSettingsForm::UnmountAll() {
  if (Mounting) return;
  TMountFlags flags;
  ::UnmountAll(DrivePointers(), flags);
  DrivesStopping = flags.DrivesStopping;
  Stopped = flags.Stopped;
  EnableControls();
  CloseUploader();
}

void TVelmoDriveSettingsForm::TakeChangedCopiesToNewCacheFolder() {
  const TDriveSettings s = DriveSettingsSnapshot();
  if (FCacheFolderInUse.empty() || FCacheFolderInUse == s.CacheFolder) {
    FCacheFolderInUse = s.CacheFolder;
    return;
  }
  for (const auto& drive : Drives)
    if (drive->IsMounted()) return;  // the drives still work in the old folder
  if (FUploadHandoff) FUploadHandoff->MoveCache(FCacheFolderInUse, s.CacheFolder, s.LoggingEnabled);
  FCacheFolderInUse = s.CacheFolder;
}

bool TVelmoDriveSettingsForm::HaveMountedDrives() {
  return IsAnyMounted(DrivePointers(), [] { QCoreApplication::processEvents(); });
}
