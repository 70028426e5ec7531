// Mounting and unmounting the program's drives: the work behind the settings window's
// MountAll, UnmountAll and HaveMountedDrives, as functions over its list of drives.
// The window does its own control changes before and after (tray image, captions,
// cursor, EnableControls, StartUploader and CloseUploader); these functions sign in,
// mount and unmount. Main thread only.
#pragma once

#include "drive/drive.h"

#include <functional>
#include <string>
#include <vector>

// The window's switches that these functions read and write.
struct TMountFlags {
  bool Mounting = false;        // a MountAll runs: a second one and UnmountAll do nothing
  bool DrivesStopping = false;  // the drives are being stopped or the program is ending
  bool Stopped = false;         // the user or a sign-out stopped the drives
};

// What MountAll shows and how it waits; every member may be left empty.
struct TMountAllEvents {
  std::function<void(const std::string& Text)> Status;               // the status line
  std::function<void(const std::string& Text, TNotifyType Kind)> Notify;     // a tray balloon
  std::function<void()> ProcessMessages;                             // pending messages
  std::function<void(unsigned Milliseconds)> Delay;  // a wait that processes messages
  // Whether the drives are being stopped now (the caller's own Stopped and DrivesStopping,
  // which change while messages are processed); asked besides Flags after a failed attempt.
  std::function<bool()> Stopping;
};

// Signs in (the client's sign-in with the stored login information, through
// GetUserInfo, up to 3 attempts 5 s apart), stores the online editors and mounts every
// drive that is not mounted. Nothing while Flags.Mounting is set. No drive is mounted
// when the sign-in fails, is cancelled by the user, or the drives are stopped meanwhile.
// At the end Mounting, DrivesStopping and Stopped are false again. True when a drive is
// mounted afterwards (the window then starts the upload program).
bool MountAll(const std::vector<TDrive*>& Drives, TMountFlags& Flags, const TMountAllEvents& Events = {});

// Unmounts every drive (nothing while Flags.Mounting is set); sets DrivesStopping and
// Stopped.
void UnmountAll(const std::vector<TDrive*>& Drives, TMountFlags& Flags);

// Whether a drive is mounted; pending messages are processed after each drive that is
// not.
bool IsAnyMounted(const std::vector<TDrive*>& Drives, const std::function<void()>& ProcessMessages = {});
