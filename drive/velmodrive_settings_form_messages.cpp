// The program messages the window hears: its own ".Show", ".Search", ".Folder" and
// ".Close", the library's sign-in and sign-out broadcasts and folder refreshes.
#include "drive/velmodrive_settings_form.h"

#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_settings.h"
#include "platform/messages.h"

#include <QWidget>

void TVelmoDriveSettingsForm::RegisterMessages() {
  FShowMessage = RegisterShowMessage();
  FCloseMessage = RegisterCloseMessage();
  FSearchMessage = RegisterSearchMessage();
  FFolderMessage = RegisterFolderMessage();
  FWindow = std::make_unique<platform::messages::Window>("TVelmoDriveSettingsForm");
  // Every registered message, close request and copy-data payload arriving at FWindow is routed
  // into this form on the main thread.
  FWindow->on_message([this](unsigned message, platform::messages::WParam wparam,
                             platform::messages::LParam lparam) { OnProgramMessage(message, wparam, lparam); });
  // close() hides the window unless DrivesStopping is set, so ".Close" through this path does not
  // by itself end the program.
  FWindow->on_close([this] { close(); });
  FWindow->on_copy_data([this](const platform::messages::CopyData& Data) { return CopyDataReceived(Data); });
  // Our own sign-in broadcasts carry this window, so that we can tell them from others'.
  SetApplicationWindow(FWindow->handle());
}

platform::messages::WindowHandle TVelmoDriveSettingsForm::WindowHandle() const {
  // Without FWindow the handle is 0.
  return FWindow ? FWindow->handle() : 0;
}

void TVelmoDriveSettingsForm::OnProgramMessage(unsigned Message, platform::messages::WParam WParam,
                                               platform::messages::LParam LParam) {
  const std::string name = platform::messages::message_name(Message);
  // Only these six are logged; folder refreshes are not.
  if (Message == FShowMessage || Message == FSearchMessage || Message == FFolderMessage ||
      Message == FCloseMessage || Message == TarvikSignInMessage || Message == TarvikSignOutMessage)
    DriveWriteLog("Received " + name, "messages");

  if (Message == FShowMessage) {
    ShowSettings();
  } else if (Message == FSearchMessage) {
    ShowSearch();
  } else if (Message == FFolderMessage) {
    if (const auto id = FolderIdFromMessage(WParam))
      DeleteCloudFolder(*id);
    else
      DriveWriteLog("Refused " + name + " with a folder id out of range", "messages", true);
  } else if (Message == FCloseMessage) {
    Terminate();
  } else if (Message == TarvikSignInMessage) {
    // Our own broadcast carries our window in WParam and is ignored, so the sign-in that this
    // program makes does not remount its own drives.
    if (WParam == ApplicationWindow()) return;
    LoadLoginInfo();
    if (!Mounting) {
      try {
        // A failing unmount is swallowed so that MountAll still runs.
        UnmountAll();
      } catch (...) {
      }
      MountAll();
    }
  } else if (Message == TarvikSignOutMessage) {
    // Stopped is set before unmounting, so a sign-in wait that is still running sees it through
    // events.Stopping and gives up.
    Stopped = true;
    LoadLoginInfo();
    UnmountAll();
  } else if (Message == FFolderRefreshMessage) {
    // Only a WParam of 2 is acted on; LParam is passed on as the decimal folder id.
    if (WParam == 2) RefreshExplorerWindow(std::to_string(static_cast<long long>(LParam)));
  }
}

void TVelmoDriveSettingsForm::ResumeFromSleep() {
  TLoginInfo login = LockSession()->LoginInfo;
  // Either a password or a token counts as stored credentials.
  if ((!login.Password.empty() || !login.AuthToken.empty()) && !HaveMountedDrives()) MountAll();
}

void TVelmoDriveSettingsForm::AfterStart() {
  EnableControls();
  MountAll();
}

int TVelmoDriveSettingsForm::DeleteCloudFolder(std::int64_t FolderId) {
  TTarvik client;
  if (client.DeleteFolder(std::to_string(FolderId))) {
    DriveWriteLog("Deleted folder " + std::to_string(FolderId), "messages");
    return 6;
  }
  ShowNotification("Could not delete folder. " + client.LastStatus(), neOtherError);
  return 7;
}

void TVelmoDriveSettingsForm::ShowSearch() {
  // QPointer turns null once the window is destroyed, so a deleted search window is built again
  // here.
  if (!FSearchWindow) {
    FSearchWindow = CreateSearchWindow();
    // A failed creation leaves FSearchWindow null, so the next request tries the factory again.
    if (!FSearchWindow) {
      DriveWriteLog("The search window is not available", "search");
      return;
    }
  }
  try {
    FSearchWindow->show();
    FSearchWindow->raise();
    FSearchWindow->activateWindow();
  } catch (...) {
    // After a failure the window is freed, so the next call builds a fresh one.
    delete FSearchWindow;
    FSearchWindow = nullptr;
  }
}
