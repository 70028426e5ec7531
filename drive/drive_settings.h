// The drive program's settings: the records read from the user's key
// "Software\Tarvik\Velmo Drive\", the cache folder, the upload exclusion list, the table of
// folder refresh periods and the folder where drives mount.
//
// The values are program-wide and read by every thread (the file-system handlers ask for
// the exclusion list and the cache folder), so they live behind one lock:
//
//   bool hide = DriveSettingsSnapshot().HideUploadWindow;
//   { auto s = LockDriveSettings(); s->Cache.DeleteTimeout = 12; }
//
// Registry values are strings (numbers as decimal text). A missing value, a value of the
// wrong type or a text that is not a number gives the default; a number out of its range
// gives the default as well, with a log line.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kVelmoDriveKey = "Software\\Tarvik\\Velmo Drive\\";
// The application title: window caption, tray hint, balloon title, autostart entry name.
inline constexpr const char* kApplicationTitle = "Velmo Drive";
inline constexpr const char* kDriveVersion = "23.1.23";

struct TCacheSettings {
  bool Delete = false;                 // delete cached files older than DeleteTimeout
  std::int64_t DeleteTimeout = 8;      // hours
  bool DeleteUpload = false;           // the upload program deletes large uploaded files
  std::int64_t DeleteUploadSize = 50;  // MB
  bool LimitCache = false;             // stored and shown; nothing acts on it
  std::int64_t LimitCacheSize = 10;    // GB; stored and shown; nothing acts on it
};

struct TDriveSettings {
  std::string CacheFolder;
  int FolderRefreshIndex = 1;
  int FolderRefreshTimeout = 180;  // seconds
  bool HideUploadWindow = false;
  bool LoggingEnabled = true;
  bool ShowOverlayIcons = true;
  TCacheSettings Cache;
  bool ExcludeUpload = true;
  std::string UploadExclusion;  // patterns, CR LF between them
};

// ---- Program-wide values -------------------------------------------------------------------

class TDriveSettingsAccess {
 public:
  TDriveSettingsAccess();
  TDriveSettings* operator->() { return values_; }
  TDriveSettings& operator*() { return *values_; }

 private:
  std::unique_lock<std::mutex> lock_;
  TDriveSettings* values_;
};

// Exclusive access while it lives; hold it briefly (never across a prompt or a request).
TDriveSettingsAccess LockDriveSettings();
TDriveSettings DriveSettingsSnapshot();

// The exclusion patterns one per entry (a copy).
std::vector<std::string> UploadExclusionList();
// Sets UploadExclusion (CR LF between the lines) and UploadExclusionList from Text, whose
// lines may end in CR LF or LF; blank lines are dropped from the list.
void SetUploadExclusion(const std::string& Text);

// ---- Tables ---------------------------------------------------------------------------------

struct TFolderRefreshPeriod {
  int Seconds;
  const char* Caption;
};
inline constexpr std::array<TFolderRefreshPeriod, 9> FolderRefreshPeriods{{
    {30, "30 seconds"}, {180, "3 minutes"}, {300, "5 minutes"}, {600, "10 minutes"},
    {900, "15 minutes"}, {1800, "30 minutes"}, {3600, "1 hour"}, {14400, "4 hours"},
    {28800, "8 hours"}}};
inline constexpr int kDefaultFolderRefreshIndex = 1;

// The 13 built-in exclusion patterns in order.
const std::vector<std::string>& BuiltInExclusionPatterns();

// ---- Reading ---------------------------------------------------------------------------------

// Start-up of the settings: the client's user agent "JVQ.Win.Paid", CacheFolder from
// GetCacheFolder and the exclusion list from GetUploadExclusionList. Run after
// InitializeTarvikAPI (which sets the library's own user agent).
void InitializeDriveSettings();

// Reads every registry value of the record (all but CacheFolder and the exclusion list,
// which InitializeDriveSettings reads) into the program-wide settings.
void ReadDriveSettings();

// The cache root: "CacheFolder" trimmed and expanded; empty, relative, on the network or
// a folder holding files of its own gives the local application data folder +
// "/Velmo.Drive.Cache". Created when missing, and marked as the cache's.
std::string GetCacheFolder();
// Whether Folder may be the cache folder: absolute, local (not on the network) and free
// for the cache (CanHoldCache, drive_cache.h: missing, empty or the cache's already).
bool IsUsableCacheFolder(const std::string& Folder);
// Creates Folder with its parents (the new ones private to the user); false on failure.
bool CreateCacheFolder(const std::string& Folder);

// The exclusion patterns joined by CR LF: the built-in ones, or, when the value
// "FileUploadExcludeItems" exists (even empty), its trimmed text with ";" as line breaks.
std::string GetUploadExclusionList();

// The index of a refresh period text: a number 0..8, else the default (1).
int FolderRefreshIndexOf(const std::string& Text);

// ---- Values of the drive's key --------------------------------------------------------------

// The string value; empty when missing or of the wrong type.
std::string ReadDriveValue(const std::string& Name);
// Writes the string value (creating the key); false when it could not be stored.
bool WriteDriveValue(const std::string& Name, const std::string& Value);
// Deletes the value; false when there was none.
bool DeleteDriveValue(const std::string& Name);
bool DriveValueExists(const std::string& Name);
// A decimal 64-bit number from a registry text (trimmed); nullopt when it is not one.
std::optional<std::int64_t> ParseDriveNumber(const std::string& Text);

// ---- Where drives mount --------------------------------------------------------------------

// "MountRoot" of the drive's key, expanded; default (and for a value that is relative or
// holds NUL) "~/Velmo Drives".
std::string MountRoot();
// The folder where the drive of DriveLetter ("S:") mounts: MountRoot() + "/S".
std::string DriveMountFolder(const std::string& DriveLetter);

// ---- Checks of configured drives ------------------------------------------------------------

// A drive letter as the settings hold it: one ASCII letter and ":" ("S:"), after trimming
// blanks and "\" at both ends.
bool IsValidDriveLetter(const std::string& Letter);
// Whether a configured remote folder is acceptable: no NUL, no ".." component (between
// "/" or "\"), and no leading "/" (a local absolute path, as an expanded variable gives).
bool IsValidDriveFolder(const std::string& Folder);

// ---- Log -----------------------------------------------------------------------------------

// WriteLog of the client library, only when LoggingEnabled.
void DriveWriteLog(const std::string& Message, const std::string& Tag, bool IsError = false);

// A notice's text with every line break as CR LF. A client's status notice joins its
// action and its text with a lone CR, which balloons elsewhere break at but which logs,
// terminals and notification services here drop or overwrite: the two would run together.
std::string NoticeLines(const std::string& Text);
