/*
 * Normalises a configured drive's letter, label and folder each time they are set. The mountable
 * drive's Mount only writes a log line and leaves the mounted flag unchanged, while Unmount clears
 * that flag.
 */
#include "drive/drive_object_stand_in.h"

#include "drive/drive_settings.h"

TLiteDrive::TLiteDrive(const std::string& DriveLetter, const std::string& DriveLabel,
                       const std::string& DriveFolder) {
  SetDriveLetter(DriveLetter);
  SetDriveLabel(DriveLabel);
  SetDriveFolder(DriveFolder);
}

// Strips every leading and trailing backslash, so "\X:\" becomes "X:"; characters in between are
// kept.
void TLiteDrive::SetDriveLetter(const std::string& Value) {
  std::string v = Value;
  while (!v.empty() && v.front() == '\\') v.erase(0, 1);
  while (!v.empty() && v.back() == '\\') v.pop_back();
  FDriveLetter = v;
}

void TLiteDrive::SetDriveLabel(const std::string& Value) {
  // Only an empty value falls back to the application title; a label of blanks is kept as given.
  FDriveLabel = Value.empty() ? std::string(kApplicationTitle) : Value;
}

void TLiteDrive::SetDriveFolder(const std::string& Value) {
  // Blanks are trimmed before slashes are converted, so " /a/b/ " becomes "/a/b/", then "\a\b\",
  // then "a\b".
  std::string v = Value;
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  for (char& c : v)
    if (c == '/') c = '\\';
  while (!v.empty() && v.front() == '\\') v.erase(0, 1);
  while (!v.empty() && v.back() == '\\') v.pop_back();
  FDriveFolder = v;
}

void TDrive::Mount() {
  DriveWriteLog("Mounting " + FDriveLetter + " is not available in this build", "mount");
}

void TDrive::Unmount() { FIsMounted = false; }
