// Where the drive list comes from: the [VelmoDrive] section of the defaults file (one drive
// per key "X:", its value "label|remote folder") or, when that gives none, the single drive
// of the registry values "DriveLetter", "DriveLabel" and "DriveFolder"; and the values
// that the defaults file's [Default] section forces on the drive settings.
#pragma once

#include "client/ini_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TDriveDefinition {
  std::string Letter;  // "X:"
  std::string Label;   // may be empty (the drive object puts its default in)
  std::string Folder;  // remote folder, expanded; empty = the account's root
};

// The [Default] drive keys of the defaults file.
struct TForcedDriveDefaults {
  std::optional<std::string> CacheFolder;  // "DriveCacheFolder", as written
  std::optional<int> FolderRefreshIndex;   // "DriveRefreshTimeout" (0..8; else 1)
  bool CacheClean = false;                 // "DriveCacheClean" = 1
  std::int64_t DeleteUploadSize = 0;       // "FileCacheSize" > 0 forces delete-after-upload
  std::int64_t DeleteTimeout = 0;          // "FileCacheTimeout" > 0 forces delete-old-files
};

TForcedDriveDefaults ReadForcedDriveDefaults(const TMemIniFile& Ini);

// The drives of [VelmoDrive] in file order: each key whose trimmed name has exactly two
// characters. A key that is not a drive letter ("X:") and a folder that IsValidDriveFolder
// refuses skip that drive with a log line.
std::vector<TDriveDefinition> ReadDefaultsFileDrives(const TMemIniFile& Ini);

// The single drive of the registry: "DriveLetter" (empty or not a drive letter gives "S:"),
// "DriveLabel" (empty gives "Velmo Drive") and "DriveFolder" (refused folders give the
// account's root); refusals are logged.
TDriveDefinition ReadRegistryDrive();
