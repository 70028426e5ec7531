/*
 * Turns the defaults file and the registry values into drive definitions and forced drive
 * settings. ReadForcedDriveDefaults reads the [Default] keys. ReadDefaultsFileDrives parses each
 * [VelmoDrive] entry into a letter, a label and an expanded folder, logging and skipping unusable
 * entries. ReadRegistryDrive builds one drive from the registry values and puts defaults in place
 * of refused values. None of them keeps state between calls.
 */
#include "drive/configured_drives.h"

#include "client/shell_folders.h"
#include "drive/drive_settings.h"

#include <algorithm>

namespace {

// Strips only spaces and tabs at both ends: "  S:\t" gives "S:", and an all-blank string gives "".
std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

TForcedDriveDefaults ReadForcedDriveDefaults(const TMemIniFile& Ini) {
  TForcedDriveDefaults f;
  // Only the cache folder and the refresh index stay unset when their key is absent; every other
  // field gets a value on each call.
  if (Ini.ValueExists("Default", "DriveCacheFolder"))
    f.CacheFolder = Ini.ReadString("Default", "DriveCacheFolder", "");
  if (Ini.ValueExists("Default", "DriveRefreshTimeout")) {
    const int index = Ini.ReadInteger("Default", "DriveRefreshTimeout", kDefaultFolderRefreshIndex);
    // An index outside FolderRefreshPeriods, such as -1 or one past its size, falls back to
    // kDefaultFolderRefreshIndex instead of being clamped.
    f.FolderRefreshIndex = (index >= 0 && index < static_cast<int>(FolderRefreshPeriods.size()))
                               ? index
                               : kDefaultFolderRefreshIndex;
  }
  // Only the value 1 switches cleaning on; 2 or -1 leave it off.
  f.CacheClean = Ini.ReadInteger("Default", "DriveCacheClean", 0) == 1;
  // Negative sizes and timeouts clamp to 0, which forces nothing.
  f.DeleteUploadSize = std::max(0, Ini.ReadInteger("Default", "FileCacheSize", 0));
  f.DeleteTimeout = std::max(0, Ini.ReadInteger("Default", "FileCacheTimeout", 0));
  return f;
}

std::vector<TDriveDefinition> ReadDefaultsFileDrives(const TMemIniFile& Ini) {
  std::vector<TDriveDefinition> drives;
  for (const std::string& key : Ini.ReadSection("VelmoDrive")) {
    const std::string letter = trimmed(key);
    // Keys that do not trim to two characters are skipped without a log line.
    if (letter.size() != 2) continue;
    if (!IsValidDriveLetter(letter)) {
      DriveWriteLog("Drive \"" + letter + "\" of the defaults file skipped: not a drive letter",
                    "settings", true);
      continue;
    }
    // Read with the untrimmed key, because that is the name the section holds.
    const std::string value = Ini.ReadString("VelmoDrive", key, "");
    const size_t bar = value.find('|');
    TDriveDefinition d;
    d.Letter = letter;
    // With no bar, the whole value is the label and the folder stays empty; it still goes through
    // IsValidDriveFolder below.
    d.Label = value.substr(0, bar);
    if (bar != std::string::npos) {
      const size_t next = value.find('|', bar + 1);
      // Takes the text up to the second bar, or the rest of the value when there is none:
      // "Docs|Shared/Team|x" gives the label "Docs" and the folder ExpandPath("Shared/Team").
      d.Folder = ExpandPath(value.substr(bar + 1, next == std::string::npos ? next : next - bar - 1));
    }
    if (!IsValidDriveFolder(d.Folder)) {
      DriveWriteLog("Drive " + letter + " of the defaults file skipped: unusable folder \"" +
                        d.Folder + "\"",
                    "settings", true);
      continue;
    }
    drives.push_back(d);
  }
  return drives;
}

TDriveDefinition ReadRegistryDrive() {
  TDriveDefinition d;
  d.Letter = trimmed(ReadDriveValue("DriveLetter"));
  if (d.Letter.empty()) {
    d.Letter = "S:";
  } else if (!IsValidDriveLetter(d.Letter)) {
    DriveWriteLog("Setting DriveLetter has the unusable value \"" + d.Letter + "\"; using S:",
                  "settings", true);
    d.Letter = "S:";
  }
  // Unlike the letter, the label and the folder are used untrimmed.
  d.Label = ReadDriveValue("DriveLabel");
  if (d.Label.empty()) d.Label = kApplicationTitle;
  d.Folder = ReadDriveValue("DriveFolder");
  if (!IsValidDriveFolder(d.Folder)) {
    DriveWriteLog("Setting DriveFolder has the unusable value \"" + d.Folder +
                      "\"; using the account's root",
                  "settings", true);
    d.Folder.clear();
  }
  return d;
}
