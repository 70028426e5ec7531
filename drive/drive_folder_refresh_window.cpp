// The settings window's refresh of the folder windows: every folder of a mounted drive
// that a window shows (or only the one with a given id) is marked stale, and the kernel
// lets go of what it keeps of it, so the window's next look lists it from the server.
#include "drive/drive_folder_refresh.h"
#include "drive/velmodrive_settings_form.h"

#include <QApplication>
#include <QCursor>

void TVelmoDriveSettingsForm::RefreshExplorerWindow(const std::string& FolderId) {
  if (Drives.empty()) return;
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  try {
    for (auto& drive : Drives) {
      if (!drive->IsMounted() || !drive->FileSystem()) continue;
      for (const auto& folder : drive->ShownFolders()) {
        {
          std::lock_guard lock(drive->FTreeLock);
          if (!FolderId.empty() && folder->Id() != FolderId) continue;
          InvalidateFolder(*folder);
        }
        drive->RefreshFolderView(folder);
      }
    }
  } catch (...) {
    // The walk ends quietly.
  }
  QApplication::restoreOverrideCursor();
}
