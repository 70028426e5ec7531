// The window's side of the upload hand-off: the copy-data it takes (upload reports, drive
// notifications, versioning notices, edit-link requests) and the program's hand-off of
// changed files to the upload program.
#include "drive/velmodrive_settings_form.h"

#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "drive/drive_upload_handoff.h"
#include "platform/main_thread.h"
#include "platform/path_match.h"

#include <QMessageBox>

#include <cctype>

namespace msg = platform::messages;

namespace {

// A remote id as the service gives them: a decimal number that fits 64 bits.
bool IsNumericId(const std::string& Id) {
  // Ids longer than 19 digits cannot fit a signed 64-bit value, so they are refused before the
  // digit scan.
  if (Id.empty() || Id.size() > 19) return false;
  // Digits only, so a sign, a space or a hex form such as "0x1F" is refused.
  for (char c : Id)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // At exactly 19 digits, comparing strings of equal length orders them as numbers do, so
  // "9223372036854775808" (one past the largest signed 64-bit value) is refused while the largest
  // value itself passes.
  return Id.size() < 19 || Id <= "9223372036854775807";
}

bool IsWebAddress(const std::string& Address) {
  auto starts = [&](const char* Prefix) {
    const std::string p = Prefix;
    if (Address.size() <= p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(Address[i])) != p[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

bool TVelmoDriveSettingsForm::UserExcludesUpload(const std::string& Name) {
  const TDriveSettings settings = DriveSettingsSnapshot();
  if (!settings.ExcludeUpload) return false;
  for (const std::string& pattern : UploadExclusionList())
    if (!pattern.empty() && platform::path_match_spec(Name, pattern)) return true;
  return false;
}

void TVelmoDriveSettingsForm::SetUpUploadHandoff() {
  TUploadHandoff::TOptions options;
  options.HideUploadWindow = [] { return DriveSettingsSnapshot().HideUploadWindow; };
  // The handle is read once, here; before FWindow exists WindowHandle() gives 0, and the hand-off
  // would keep that 0.
  const msg::WindowHandle window = WindowHandle();
  options.DriveWindow = [window] { return window; };
  std::weak_ptr<bool> alive = FAlive;
  // Errors may come from the hand-off's threads, so the box is only built on the main thread, and
  // only while FAlive still reads true.
  options.ShowError = [this, alive](const std::string& Text) {
    // Shown from the main thread without holding up the deliveries.
    platform::post_to_main_thread([this, alive, Text] {
      if (auto a = alive.lock(); !a || !*a) return;
      auto* box = new QMessageBox(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle),
                                  QString::fromStdString(Text), QMessageBox::Ok, this);
      // The box is modeless and frees itself when closed, so several errors can be open at once
      // without blocking the deliveries.
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setModal(false);
      box->show();
    });
  };
  options.Log = [](const std::string& Text, const std::string& Tag) { DriveWriteLog(Text, Tag); };
  FUploadHandoff = std::make_shared<TUploadHandoff>(std::move(options));
  SetProgramUploadHandoff(FUploadHandoff);
}

void TVelmoDriveSettingsForm::StopUploadHandoff() {
  if (!FUploadHandoff) return;
  // FUploadHandoff itself is kept; only the program-wide reference is cleared.
  FUploadHandoff->Stop();
  SetProgramUploadHandoff(nullptr);
}

void TVelmoDriveSettingsForm::HandOverChangedCopies() {
  if (!FUploadHandoff) return;
  std::vector<TUploadDrive*> drives;
  for (const auto& drive : Drives)
    if (auto* uploading = dynamic_cast<TUploadDrive*>(drive.get()); uploading && uploading->IsMounted())
      drives.push_back(uploading);
  FUploadHandoff->HandOverChangedCopies(std::move(drives));
}

msg::LResult TVelmoDriveSettingsForm::CopyDataReceived(const msg::CopyData& Data) {
  try {
    if (Data.dw_data == FFileEditMessage) {
      const TFileEditRequest request = ReadFileEditRequest(Data.bytes);
      // A refused id still returns 1, because the payload itself was read.
      if (!IsNumericId(request.FileId)) {
        DriveWriteLog("Refused an edit request for the file id " + request.FileId, "messages", true);
        return 1;
      }
      TTarvik client;
      std::string address;
      if (client.GetFileViewEditUrl(request.FileId, request.ToolName, address) && !address.empty()) {
        // Only http and https addresses are opened; anything else is logged and dropped.
        if (IsWebAddress(address))
          ShellOpen(address);
        else
          DriveWriteLog("Refused to open an edit address that is not http(s)", "messages", true);
      } else {
        ShowNotification(client.LastStatus(), neCommon);
      }
    } else if (Data.dw_data == FFileMessage) {
      // Reports name their drive by letter; a letter that no drive has resolves to nullptr.
      DeliverUploadReport(Data.bytes, [this](const std::string& Letter) -> TDrive* {
        for (const auto& drive : Drives)
          if (drive->DriveLetter() == Letter) return drive.get();
        return nullptr;
      });
    } else if (Data.dw_data == FUploaderClosedMessage) {
      if (FUploadHandoff) FUploadHandoff->UploaderClosedByUser();
    } else if (Data.dw_data == FNotifyMessage) {
      const TNotifyInfo info = ReadNotifyMessage(Data.bytes);
      ShowNotification(info.Text, info.Kind);
    } else if (Data.dw_data == TarvikNotify) {
      ShowNotification(ReadVersioningNotice(Data.bytes), neNone);
    }
  } catch (const std::exception& e) {
    DriveWriteLog(std::string("A message could not be read: ") + e.what(), "messages", true);
    return 0;
  } catch (...) {
    return 0;
  }
  return 1;
}
