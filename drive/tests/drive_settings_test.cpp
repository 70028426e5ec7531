// The drive settings as the registry and the defaults file give them: defaults, values of
// the wrong kind, the cache folder, the exclusion list, where drives mount, and the drives
// themselves.
#include "client/ini_file.h"
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "drive/configured_drives.h"
#include "drive/drive.h"
#include "drive/drive_settings.h"
#include "drive/program_start.h"
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr auto HKCU = platform::Registry::CurrentUser;

// Writes the value as a string; ASSERT_TRUE inside a void helper returns only from Set, so a
// failed write fails the test but the caller carries on.
void Set(const std::string& name, const std::string& value) { ASSERT_TRUE(WriteDriveValue(name, value)); }

// Initializes and rereads the registry before taking the snapshot, so each call sees the values
// written just before it; the result is returned by value.
TDriveSettings Read() {
  InitializeDriveSettings();
  ReadDriveSettings();
  return DriveSettingsSnapshot();
}

}  // namespace

// Nothing has been written yet, so every field must come from the built-in defaults. Reading the
// settings must also create the cache folder.
TEST(DriveSettings, AnEmptyRegistryGivesTheDefaults) {
  const TDriveSettings s = Read();
  EXPECT_EQ(s.FolderRefreshIndex, 1);
  EXPECT_EQ(s.FolderRefreshTimeout, 180);
  EXPECT_FALSE(s.HideUploadWindow);
  EXPECT_TRUE(s.LoggingEnabled);
  EXPECT_FALSE(s.ShowOverlayIcons);  // no overlay handler registered on this desktop
  EXPECT_FALSE(s.Cache.Delete);
  EXPECT_EQ(s.Cache.DeleteTimeout, 8);
  EXPECT_FALSE(s.Cache.DeleteUpload);
  EXPECT_EQ(s.Cache.DeleteUploadSize, 50);
  EXPECT_EQ(s.Cache.LimitCacheSize, 10);
  EXPECT_TRUE(s.ExcludeUpload);
  EXPECT_EQ(s.CacheFolder, platform::folders::local_app_data() + "/Velmo.Drive.Cache");
  EXPECT_TRUE(fs::is_directory(s.CacheFolder));
  // Masking with perms::all drops the special bits, so only the owner's read, write and execute
  // bits (0700) may remain.
  EXPECT_EQ(fs::status(s.CacheFolder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(UploadExclusionList(), BuiltInExclusionPatterns());
  EXPECT_EQ(UploadExclusionList().size(), 13u);
  // The exclusion text joins the patterns with CR LF, so the first two patterns and their line
  // ends take 7 + 7 = 14 characters.
  EXPECT_EQ(s.UploadExclusion.substr(0, 14), "*.ac$\r\n*.bak\r\n");
}

TEST(DriveSettings, UnusableValuesGiveTheirDefaults) {
  struct Case {
    const char* refresh;
    const char* hours;
    const char* size;
    int index;
    std::int64_t expectedHours;
    std::int64_t expectedSize;
  };
  // A rejected value falls back to refresh index 1, 8 hours or size 50. The refresh text is read
  // as an index into FolderRefreshPeriods: "12", "-1" and "x" are refused, while " 8 " is trimmed
  // to index 8 and "0" gives index 0. Zero hours or size, and a count that overflows, are refused,
  // but 1 is kept.
  for (const Case& c : {Case{"12", "0", "abc", 1, 8, 50}, Case{"-1", "-5", "", 1, 8, 50},
                        Case{"x", "99999999999999999999", "0", 1, 8, 50},
                        Case{" 8 ", " 12", "70", 8, 12, 70}, Case{"0", "1", "1", 0, 1, 1}}) {
    // The refresh text labels each failure, since it differs in every case.
    SCOPED_TRACE(c.refresh);
    Set("FolderRefreshTimeout", c.refresh);
    Set("FileCacheDeleteTimeout", c.hours);
    Set("FileCacheDeleteUploadSize", c.size);
    const TDriveSettings s = Read();
    EXPECT_EQ(s.FolderRefreshIndex, c.index);
    // The seconds come from the period table at the chosen index, not from the stored text.
    EXPECT_EQ(s.FolderRefreshTimeout, FolderRefreshPeriods[c.index].Seconds);
    EXPECT_EQ(s.Cache.DeleteTimeout, c.expectedHours);
    EXPECT_EQ(s.Cache.DeleteUploadSize, c.expectedSize);
  }
  // A number stored as a DWORD is the wrong type: the switch keeps its default.
  RegWriteDWORD(HKCU, kVelmoDriveKey, "FileCacheDelete", 1);
  // A DWORD 0 is ignored in the same way, so logging stays on.
  RegWriteDWORD(HKCU, kVelmoDriveKey, "LoggingEnabled", 0);
  EXPECT_FALSE(Read().Cache.Delete);
  EXPECT_TRUE(Read().LoggingEnabled);
  // Written as strings, the same switches take effect; HideUploads sets HideUploadWindow.
  Set("LoggingEnabled", "0");
  Set("HideUploads", "1");
  Set("FileCacheDelete", "1");
  EXPECT_FALSE(Read().LoggingEnabled);
  EXPECT_TRUE(Read().HideUploadWindow);
  EXPECT_TRUE(Read().Cache.Delete);
}

TEST(DriveSettings, FileUploadAllCountsByItsPresence) {
  EXPECT_TRUE(Read().ExcludeUpload);
  // Only the value's presence counts, so even an empty string or "0" turns exclusion off. Deleting
  // the value is the only way back to the default.
  Set("FileUploadAll", "");
  EXPECT_FALSE(Read().ExcludeUpload);
  Set("FileUploadAll", "0");
  EXPECT_FALSE(Read().ExcludeUpload);
  DeleteDriveValue("FileUploadAll");
  EXPECT_TRUE(Read().ExcludeUpload);
}

TEST(DriveSettings, ExclusionListFromTheRegistry) {
  // An empty value gives an empty list, not the built-in patterns.
  Set("FileUploadExcludeItems", "");
  Read();
  EXPECT_TRUE(UploadExclusionList().empty());
  // The text is trimmed and split on ';', and UploadExclusion rejoins the parts with CR LF.
  Set("FileUploadExcludeItems", "  *.log;~*;build.tmp  ");
  Read();
  EXPECT_EQ(UploadExclusionList(), (std::vector<std::string>{"*.log", "~*", "build.tmp"}));
  EXPECT_EQ(DriveSettingsSnapshot().UploadExclusion, "*.log\r\n~*\r\nbuild.tmp");
}

TEST(DriveSettings, CacheFolderFallsBackWhenUnusable) {
  const std::string fallback = platform::folders::local_app_data() + "/Velmo.Drive.Cache";
  const std::string home = platform::folders::home();
  // Surrounding spaces are trimmed and %HOME% is expanded, and GetCacheFolder creates the folder
  // it returns.
  Set("CacheFolder", "  %HOME%/my cache/drive  ");
  EXPECT_EQ(GetCacheFolder(), home + "/my cache/drive");
  EXPECT_TRUE(fs::is_directory(home + "/my cache/drive"));
  // A relative path, blank text or a variable that does not expand each give the fallback below
  // local app data.
  for (const char* bad : {"relative/cache", "", "   ", "%NOT_SET_ANYWHERE%/x"}) {
    SCOPED_TRACE(bad);
    Set("CacheFolder", bad);
    EXPECT_EQ(GetCacheFolder(), fallback);
  }
}

TEST(DriveSettings, DrivesMountBelowTheMountRoot) {
  const std::string home = platform::folders::home();
  // Each drive's folder is its letter without the colon, below the mount root: "P:" gives ".../P".
  EXPECT_EQ(MountRoot(), home + "/Velmo Drives");
  EXPECT_EQ(DriveMountFolder("P:"), home + "/Velmo Drives/P");
  // A leading '~' stands for home, and the trailing slash is dropped.
  Set("MountRoot", "~/mnt/velmo/");
  EXPECT_EQ(DriveMountFolder("S:"), home + "/mnt/velmo/S");
  Set("MountRoot", "drives");  // relative: refused
  EXPECT_EQ(MountRoot(), home + "/Velmo Drives");
}

TEST(DriveSettings, DriveLetterAndFolderChecks) {
  // A letter is one ASCII letter of either case plus a colon; surrounding spaces and a trailing
  // backslash are allowed.
  for (const char* good : {"S:", "z:", " P: ", "S:\\"}) EXPECT_TRUE(IsValidDriveLetter(good)) << good;
  for (const char* bad : {"S", "SS", "1:", ":", "", "S:x", "ÄB"}) EXPECT_FALSE(IsValidDriveLetter(bad)) << bad;
  // A folder may be empty and may use either separator; ".." is refused only as a whole component,
  // so "a..b" and "..x" pass. "\Team" passes, while "/home/user" and " / " do not.
  for (const char* good : {"", "Projects\\A", "Projects/A/", "a..b", "..x\\y", "\\Team"})
    EXPECT_TRUE(IsValidDriveFolder(good)) << good;
  for (const char* bad : {"..", "a\\..\\b", "a/../b", "/home/user", " / ", "x\\.."})
    EXPECT_FALSE(IsValidDriveFolder(bad)) << bad;
  // The length argument keeps the NUL byte, which the plain C-string constructor would cut off.
  EXPECT_FALSE(IsValidDriveFolder(std::string("a\0b", 3)));
}

TEST(ConfiguredDrives, DrivesOfTheDefaultsFile) {
  // This makes %VELMO_TEAM% in P:'s folder expand to "Team".
  setenv("VELMO_TEAM", "Team", 1);
  TMemIniFile ini(
      "[VelmoDrive]\r\n"
      "P:=Projects|Projects\\%VELMO_TEAM%\r\n"
      "Q=Skipped, one letter\r\n"
      "1:=Skipped, not a letter\r\n"
      "X:=Escape|..\\up\r\n"
      "Y:=Local|/etc\r\n"
      "R:=Only a label\r\n"
      " T: =|Shared/Docs|extra\r\n");
  // Keys need a letter and a colon (Q and 1: are skipped), and keys are trimmed. Values split on
  // '|' into a label and a folder, and any further field is ignored. Entries whose folder fails
  // the folder check (X:, Y:) are dropped, and file order is kept.
  const auto drives = ReadDefaultsFileDrives(ini);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].Letter, "P:");
  EXPECT_EQ(drives[0].Label, "Projects");
  EXPECT_EQ(drives[0].Folder, "Projects\\Team");
  EXPECT_EQ(drives[1].Letter, "R:");
  EXPECT_EQ(drives[1].Label, "Only a label");
  EXPECT_EQ(drives[1].Folder, "");
  EXPECT_EQ(drives[2].Letter, "T:");
  EXPECT_EQ(drives[2].Label, "");
  EXPECT_EQ(drives[2].Folder, "Shared/Docs");
  // The drive object's own rules then apply.
  TDrive t(drives[2].Letter, drives[2].Label, drives[2].Folder);
  EXPECT_EQ(t.DriveLabel(), "Velmo Drive");
  EXPECT_EQ(t.DriveFolder(), "Shared\\Docs");
}

TEST(ConfiguredDrives, ForcedValuesOfTheDefaultsFile) {
  // Refresh index 12 is out of range and gives 1, while 6 is kept. DriveCacheClean counts only as
  // "1", and a negative timeout gives 0 rather than a default. The cache folder is kept
  // unexpanded, and an absent one leaves the optional empty.
  auto f = ReadForcedDriveDefaults(TMemIniFile(
      "[Default]\nDriveCacheFolder=%HOME%/c\nDriveRefreshTimeout=12\nDriveCacheClean=1\n"
      "FileCacheSize=200\nFileCacheTimeout=-3\n"));
  EXPECT_EQ(f.CacheFolder.value_or("none"), "%HOME%/c");
  EXPECT_EQ(f.FolderRefreshIndex.value_or(-1), 1);
  EXPECT_TRUE(f.CacheClean);
  EXPECT_EQ(f.DeleteUploadSize, 200);
  EXPECT_EQ(f.DeleteTimeout, 0);
  f = ReadForcedDriveDefaults(TMemIniFile("[Default]\nDriveRefreshTimeout=6\nDriveCacheClean=2\n"));
  EXPECT_FALSE(f.CacheFolder);
  EXPECT_EQ(f.FolderRefreshIndex.value_or(-1), 6);
  EXPECT_FALSE(f.CacheClean);
}

TEST(ConfiguredDrives, TheRegistryDrive) {
  TDriveDefinition d = ReadRegistryDrive();
  EXPECT_EQ(d.Letter, "S:");
  EXPECT_EQ(d.Label, "Velmo Drive");
  EXPECT_EQ(d.Folder, "");
  Set("DriveLetter", "T:");
  Set("DriveLabel", "Work");
  Set("DriveFolder", "Projects/A/");
  d = ReadRegistryDrive();
  EXPECT_EQ(d.Letter, "T:");
  EXPECT_EQ(d.Label, "Work");
  // TDrive drops the trailing separator and turns '/' into '\'.
  EXPECT_EQ(TDrive(d.Letter, d.Label, d.Folder).DriveFolder(), "Projects\\A");
  // An invalid letter falls back to "S:", and a folder with ".." components falls back to "".
  Set("DriveLetter", "TT");
  Set("DriveFolder", "Projects\\..\\..\\other");
  d = ReadRegistryDrive();
  EXPECT_EQ(d.Letter, "S:");
  EXPECT_EQ(d.Folder, "");
}

TEST(DriveCommandLine, UnknownAndMisplacedSwitchesAreLeftAsideAndAnUnusableFolderIdIsRefused) {
  using Params = std::vector<std::string>;
  struct Case {
    Params params;
    bool tray, search, folder;
    std::size_t ignored;
    bool refused;
  } cases[] = {
      {{}, false, false, false, 0, false},
      {{"-TRAY"}, true, false, false, 0, false},
      {{"/search", "/Search"}, false, true, false, 0, false},  // twice counts once
      {{"/folder", "42"}, false, false, true, 0, false},
      {{"/mount"}, false, false, false, 1, false},             // unknown: a plain start
      {{"%U", "/tray"}, true, false, false, 1, false},        // a launcher's placeholder
      {{"/tray", "/folder", "42"}, true, false, false, 2, false},  // "folder" not first
      {{"/folder", "12abc"}, false, false, true, 0, true},    // never a guessed id
      {{"/folder"}, false, false, true, 0, true},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& p : c.params) text += p + " ";
    SCOPED_TRACE(text);
    const TDriveCommandLine line = ParseDriveCommandLine(c.params);
    // A refused line sets Error, and its other fields are not checked.
    EXPECT_EQ(!line.Error.empty(), c.refused) << line.Error;
    if (c.refused) continue;
    EXPECT_EQ(line.Tray, c.tray);
    EXPECT_EQ(line.Search, c.search);
    EXPECT_EQ(line.Folder, c.folder);
    EXPECT_EQ(line.Ignored.size(), c.ignored);
  }
  // "install" hands everything to the installer unchecked.
  const TDriveCommandLine install = ParseDriveCommandLine({"/install", "anything", "-x"});
  EXPECT_TRUE(install.Install);
  EXPECT_TRUE(install.Error.empty());
  EXPECT_TRUE(install.Ignored.empty());
}
