/*
 * Signs in and then mounts or unmounts a list of drives, reporting progress through optional
 * callbacks. MountAll sets Flags.Mounting for its whole run and tries the sign-in several times,
 * with a pause before each retry. It mounts drives only after a successful sign-in, then clears
 * all three flags. UnmountAll does nothing while Mounting is set. IsAnyMounted gives MountAll its
 * result.
 */
#include "drive/drive_mounting.h"

#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_drive.h"
#include "drive/drive_settings.h"

namespace {

constexpr int kUserInfoAttempts = 3;
// Pause in milliseconds before attempts 2 and 3, so a full failure waits about 10 s in all.
constexpr unsigned kAttemptPause = 5000;

}  // namespace

bool MountAll(const std::vector<TDrive*>& Drives, TMountFlags& Flags, const TMountAllEvents& Events) {
  if (Flags.Mounting) return false;
  Flags.Mounting = true;
  auto status = [&](const std::string& text) {
    if (Events.Status) Events.Status(text);
  };
  auto processMessages = [&] {
    if (Events.ProcessMessages) Events.ProcessMessages();
  };
  status("Starting drive...");

  bool signedIn = false;
  std::string failure;
  {
    TTarvik client;
    status(IsSignedIn() ? "Retrieving user details..." : "Signing in...");
    // A retry also stops early when the user cancels, or when the flags or Events.Stopping report
    // a stop.
    for (int attempt = 1; attempt <= kUserInfoAttempts; ++attempt) {
      processMessages();
      if (attempt == 1) {
        status("Retrieving user details...");
      } else {
        const std::string n = std::to_string(attempt);
        status("Retrieving user details. Waiting before attempt " + n + " of 3...");
        if (Events.Delay) Events.Delay(kAttemptPause);
        else DelayWithMessages(kAttemptPause);
        status("Retrieving user details. Attempt " + n + " of 3...");
      }
      if (client.GetUserInfo()) {
        try {
          client.GetOnlineEditors();
        } catch (...) {
          // The editors' key could not be written; the drives still mount.
        }
        signedIn = true;
        break;
      }
      failure = client.LastStatus();
      // A cancelled sign-in ends without a tray notice; only the last failed attempt raises one.
      if (client.Cancelled) break;  // the user refused to sign in again
      if (attempt == kUserInfoAttempts) {
        if (Events.Notify) Events.Notify(client.LastStatus(), neCommon);
        break;
      }
      // Stopped meanwhile (stop, sign-out, exit): no more attempts and no mount.
      if (Flags.Stopped || Flags.DrivesStopping || (Events.Stopping && Events.Stopping())) break;
    }
  }

  if (!signedIn) {
    // Without a tray (and with an empty status) this line is all that tells why.
    DriveWriteLog("No drive mounted: the sign-in failed" + (failure.empty() ? std::string(".") : ": " + failure),
                  "mount", true);
  } else {
    status("Mounting drive(s)...");
    for (TDrive* drive : Drives) {
      if (drive && !drive->IsMounted()) drive->Mount();
      processMessages();
    }
  }
  // Drives that were already mounted before this call also count.
  const bool anyMounted = IsAnyMounted(Drives);
  Flags.Mounting = false;
  // Clearing these means a stop requested during the mount is not remembered after it returns.
  Flags.DrivesStopping = false;
  Flags.Stopped = false;
  return anyMounted;
}

void UnmountAll(const std::vector<TDrive*>& Drives, TMountFlags& Flags) {
  // Returns without setting any flag, so the running MountAll never sees this request.
  if (Flags.Mounting) return;
  Flags.DrivesStopping = true;
  Flags.Stopped = true;
  for (TDrive* drive : Drives)
    if (drive) drive->Unmount();
}

bool IsAnyMounted(const std::vector<TDrive*>& Drives, const std::function<void()>& ProcessMessages) {
  for (TDrive* drive : Drives) {
    if (drive && drive->IsMounted()) return true;
    // Runs only after a drive that is null or not mounted, because the first mounted drive returns
    // at once.
    if (ProcessMessages) ProcessMessages();
  }
  return false;
}
