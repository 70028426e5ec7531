// The drive objects as the shell and the settings window use them, until the mounting
// side of the program provides them: a configured drive (letter, label, remote folder)
// and a drive that can be mounted.
//
// This stand-in never mounts: Mount only records the wish in the log. Only the members
// below are used outside the drive objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

class TLiteDrive {
 public:
  TLiteDrive(const std::string& DriveLetter, const std::string& DriveLabel,
             const std::string& DriveFolder);
  virtual ~TLiteDrive() = default;

  const std::string& DriveLetter() const { return FDriveLetter; }
  const std::string& DriveLabel() const { return FDriveLabel; }
  const std::string& DriveFolder() const { return FDriveFolder; }
  // "X:" without leading or trailing "\".
  void SetDriveLetter(const std::string& Value);
  // An empty label becomes "Velmo Drive".
  void SetDriveLabel(const std::string& Value);
  // Blanks trimmed, "/" turned into "\", leading and trailing "\" removed.
  void SetDriveFolder(const std::string& Value);

 protected:
  std::string FDriveLetter;
  std::string FDriveLabel;
  std::string FDriveFolder;
};

class TDrive : public TLiteDrive {
 public:
  using TLiteDrive::TLiteDrive;
  bool IsMounted() const { return FIsMounted; }
  void Mount();
  void Unmount();

 private:
  bool FIsMounted = false;
};

using TDriveList = std::vector<std::unique_ptr<TDrive>>;
