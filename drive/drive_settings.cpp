/*
 * Keeps the drive's settings in one program-wide record behind a mutex, together with the upload
 * exclusion patterns held as separate lines. The record is filled from string values of the user's
 * registry key. InitializeDriveSettings sets the cache folder and the exclusion list;
 * ReadDriveSettings then reads every other value into a fresh record and carries those two over.
 * Each value goes through read_text, read_switch or read_number, which fall back to the default
 * and log the unusable text. The file also holds checks for cache folders, drive letters and
 * remote folders, the mount root, and line-break handling for notices.
 */
#include "drive/drive_settings.h"

#include "client/qxutils_extras.h"
#include "client/qxutils.h"
#include "client/shell_folders.h"
#include "client/tarvik_api_session.h"
#include "client/velmoapps_common.h"
#include "drive/drive_cache.h"
#include "platform/file_systems.h"
#include "platform/folders.h"
#include "platform/registry.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr auto HKCU = platform::Registry::CurrentUser;

// DriveWriteLog takes this mutex through DriveSettingsSnapshot, and std::mutex is not recursive,
// so nothing may log while holding it.
std::mutex g_lock;  // guards g_settings and g_exclusion; taken alone
TDriveSettings g_settings;
std::vector<std::string> g_exclusion;

// Every byte up to and including space counts as blank, control characters too; bytes above 0x7F
// are kept thanks to the unsigned cast. Example: a tab, then "a b", then a CR gives "a b".
std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Each CR, LF or CR LF ends a line. Lines that are blank after trimming are dropped; the others
// are kept untrimmed. Running to i == size flushes the last line. Example: "a", CR LF, CR LF, "
// b", LF gives "a" and " b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      if (!trimmed(line).empty()) lines.push_back(line);
      line.clear();
      // A CR followed by LF is one break, not two.
      if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += text[i];
    }
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines, const char* separator) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i];
  }
  return out;
}

void log_unusable(const char* name, const std::string& text, const std::string& used) {
  DriveWriteLog(std::string("Setting ") + name + " has the unusable value \"" + text + "\"; using " + used,
                "settings", true);
}

// The text of a value, or nullopt when it is missing. A blank text, or a value of another
// type than text (which reads as blank), is logged and counts as missing.
std::optional<std::string> read_text(const char* name, const std::string& used) {
  // ReadDriveValue is empty both when the value is missing and when it is of another type.
  // DriveValueExists tells the two apart, so only a value that is present gets logged.
  std::string text = ReadDriveValue(name);
  if (!trimmed(text).empty()) return text;
  if (DriveValueExists(name)) log_unusable(name, text, used);
  return std::nullopt;
}

// A switch stored as "1" / "0": Default when missing or not a number.
bool read_switch(const char* name, bool Default) {
  // The default, as the text the log line names.
  const std::string used = Default ? "1" : "0";
  const auto text = read_text(name, used);
  if (!text) return Default;
  const auto n = ParseDriveNumber(*text);
  if (!n) {
    log_unusable(name, *text, used);
    return Default;
  }
  // Any number other than 1 reads as off without a log line: "2" gives false.
  return *n == 1;
}

// A number of at least Min: the default when missing, not a number or out of range.
std::int64_t read_number(const char* name, std::int64_t Default, std::int64_t Min) {
  // Example: FileCacheDeleteTimeout "0" with Min 1 is logged and gives 8; "abc" is logged too; a
  // missing value gives 8 silently.
  const auto text = read_text(name, std::to_string(Default));
  if (!text) return Default;
  const auto n = ParseDriveNumber(*text);
  if (!n || *n < Min) {
    log_unusable(name, *text, std::to_string(Default));
    return Default;
  }
  return *n;
}

std::string default_cache_folder() { return LocalAppDataFolder() + "/Velmo.Drive.Cache"; }

// A folder counts only when it is absolute (leading "/"), free of NUL and not on a network file
// system. CanHoldCache is checked separately, in IsUsableCacheFolder and GetCacheFolder.
bool is_usable_cache_folder(const std::string& folder) {
  return !folder.empty() && folder.front() == '/' && folder.find('\0') == std::string::npos &&
         !platform::file_systems::is_network_folder(folder);
}

}  // namespace

// Holds g_lock for the access object's whole life. LockDriveSettings returns it by value, so the
// lock goes with it.
TDriveSettingsAccess::TDriveSettingsAccess() : lock_(g_lock), values_(&g_settings) {}
TDriveSettingsAccess LockDriveSettings() { return TDriveSettingsAccess(); }

TDriveSettings DriveSettingsSnapshot() {
  std::lock_guard lock(g_lock);
  return g_settings;
}

std::vector<std::string> UploadExclusionList() {
  std::lock_guard lock(g_lock);
  return g_exclusion;
}

void SetUploadExclusion(const std::string& Text) {
  // Split before locking, so the lock covers only the two assignments, which keeps
  // UploadExclusionList and UploadExclusion in step.
  const std::vector<std::string> lines = split_lines(Text);
  std::lock_guard lock(g_lock);
  g_exclusion = lines;
  g_settings.UploadExclusion = joined(lines, "\r\n");
}

const std::vector<std::string>& BuiltInExclusionPatterns() {
  static const std::vector<std::string> patterns{
      "*.ac$", "*.bak", "*.crdownload", "*.dropbox", "*.dropbox.attr", "*.dbl", "*.dwl",
      "*.dwl2", "*.laccdb", "*.opdownload", ".ds_store", "acad.dce", "thumbs.db"};
  return patterns;
}

void InitializeDriveSettings() {
  LockSession()->UserAgent = "JVQ.Win.Paid";
  // GetCacheFolder may log, so it runs before the settings are locked. The access from
  // LockDriveSettings ends with its statement.
  const std::string cache = GetCacheFolder();
  LockDriveSettings()->CacheFolder = cache;
  SetUploadExclusion(GetUploadExclusionList());
}

void ReadDriveSettings() {
  TDriveSettings s;
  // This value holds an index into FolderRefreshPeriods, not seconds. The log compares the trimmed
  // text with the index used, so "12" (out of range, index 1) and "03" (index 3, but a different
  // text) are both logged, while "3" gives 600 seconds silently.
  const std::string refresh = ReadDriveValue("FolderRefreshTimeout");
  s.FolderRefreshIndex = FolderRefreshIndexOf(refresh);
  if (!trimmed(refresh).empty() && std::to_string(s.FolderRefreshIndex) != trimmed(refresh))
    DriveWriteLog("Setting FolderRefreshTimeout has the unusable value \"" + refresh + "\"; using " +
                      std::to_string(s.FolderRefreshIndex),
                  "settings", true);
  s.FolderRefreshTimeout = FolderRefreshPeriods[s.FolderRefreshIndex].Seconds;
  s.HideUploadWindow = read_switch("HideUploads", false);
  s.LoggingEnabled = read_switch("LoggingEnabled", true);
  // The overlay handler is an Explorer extension: without its registration the switch is off.
  const bool overlays = RegKeyExists(platform::Registry::LocalMachine,
      
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\"
      "        Velmo Drive 0");
  s.ShowOverlayIcons = read_switch("ShowOverlayIcons", overlays);
  s.Cache.Delete = read_switch("FileCacheDelete", false);
  s.Cache.DeleteTimeout = read_number("FileCacheDeleteTimeout", 8, 1);
  s.Cache.DeleteUpload = read_switch("FileCacheDeleteUpload", false);
  s.Cache.DeleteUploadSize = read_number("FileCacheDeleteUploadSize", 50, 1);
  s.Cache.LimitCache = read_switch("FileCacheLimit", false);
  s.Cache.LimitCacheSize = read_number("FileCacheLimitSizeGB", 10, 1);
  // FileUploadAll only has to exist: any text in it, even empty, turns the exclusion off.
  s.ExcludeUpload = !DriveValueExists("FileUploadAll");
  // Taken only after every read, because the read helpers log through DriveWriteLog, which takes
  // g_lock itself.
  auto access = LockDriveSettings();
  // s started from defaults, so the cache folder and exclusion text set by InitializeDriveSettings
  // are carried over rather than cleared.
  s.CacheFolder = access->CacheFolder;
  s.UploadExclusion = access->UploadExclusion;
  *access = s;
}

bool IsUsableCacheFolder(const std::string& Folder) { return is_usable_cache_folder(Folder) && CanHoldCache(Folder); }

std::string GetCacheFolder() {
  // The stored text is trimmed and expanded before the checks, while the log line quotes the text
  // as stored.
  const std::string stored = ReadDriveValue("CacheFolder");
  std::string folder = ExpandPath(trimmed(stored));
  if (!folder.empty() && !is_usable_cache_folder(folder)) {
    DriveWriteLog("Setting CacheFolder has the unusable value \"" + stored + "\"; using the default",
                  "settings", true);
    folder.clear();
  } else if (!folder.empty() && !CanHoldCache(folder)) {
    // Set by hand or by an older program: the drive never keeps its copies among the
    // user's own files.
    DriveWriteLog("Setting CacheFolder names " + folder + ", which holds files of its own; using the default",
                  "settings", true);
    folder.clear();
  }
  // Empty here means no usable value was stored, or one was rejected above.
  if (folder.empty()) folder = default_cache_folder();
  // The folder is returned whether or not creating and preparing it worked; a failed Prepare only
  // writes a log line.
  CreateCacheFolder(folder);
  if (!TCacheFolder(folder).Prepare()) DriveWriteLog(NotTheCacheText(folder), "settings", true);
  return folder;
}

bool CreateCacheFolder(const std::string& Folder) {
  std::error_code ec;
  // An existing directory is left as it is, whatever its mode.
  if (fs::is_directory(Folder, ec)) return true;
  // Each folder made here is the user's alone: the cache holds copies of private files.
  fs::path made;
  // Walks the path one component at a time from the root, making only the missing ones with mode
  // 0700. The EEXIST check covers a folder made by someone else in between.
  for (const auto& part : fs::path(Folder)) {
    made /= part;
    if (fs::exists(made, ec)) continue;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // The final check also catches a component that exists as a file rather than a folder.
  return fs::is_directory(Folder, ec);
}

std::string GetUploadExclusionList() {
  // A missing value gives the built-in patterns; an existing one replaces them even when blank.
  if (!DriveValueExists("FileUploadExcludeItems")) return joined(BuiltInExclusionPatterns(), "\r\n");
  std::string text = trimmed(ReadDriveValue("FileUploadExcludeItems"));
  std::string out;
  // Each ";" becomes CR LF: "*.tmp;;*.log" gives "*.tmp", an empty line and "*.log", and
  // SetUploadExclusion drops the empty line later.
  for (char c : text) {
    if (c == ';')
      out += "\r\n";
    else
      out += c;
  }
  return out;
}

int FolderRefreshIndexOf(const std::string& Text) {
  // Example: "8" gives 8, while "9", "-1" and any text that is not a number give 1.
  const auto n = ParseDriveNumber(Text);
  if (!n || *n < 0 || *n >= static_cast<std::int64_t>(FolderRefreshPeriods.size()))
    return kDefaultFolderRefreshIndex;
  return static_cast<int>(*n);
}

std::string ReadDriveValue(const std::string& Name) { return RegReadString(HKCU, kVelmoDriveKey, Name); }

bool WriteDriveValue(const std::string& Name, const std::string& Value) {
  // A registry exception is reported as false instead of reaching the caller.
  try {
    return RegWriteString(HKCU, kVelmoDriveKey, Name, Value);
  } catch (const ERegistryException&) {
    return false;
  }
}

bool DeleteDriveValue(const std::string& Name) { return RegRemoveValue(HKCU, kVelmoDriveKey, Name); }

bool DriveValueExists(const std::string& Name) {
  return RegValueExists(HKCU, kVelmoDriveKey, Name);
}

std::optional<std::int64_t> ParseDriveNumber(const std::string& Text) {
  const std::string t = trimmed(Text);
  if (t.empty()) return std::nullopt;
  // One leading sign is allowed, but a sign alone is not a number.
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const int digit = t[i] - '0';
    // Rejects a digit that would overflow: "9223372036854775807" parses, "9223372036854775808"
    // gives nullopt, so the smallest int64 value is never reached.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Only the magnitude was built, so the sign is applied last.
  return t[0] == '-' ? -value : value;
}

std::string MountRoot() {
  const std::string stored = trimmed(ReadDriveValue("MountRoot"));
  if (!stored.empty()) {
    std::string root = ExpandPath(stored);
    // A "~/" left after expansion is replaced by the home folder.
    if (root.rfind("~/", 0) == 0) root = platform::folders::home() + root.substr(1);
    if (!root.empty() && root.front() == '/' && root.find('\0') == std::string::npos) {
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      return root;
    }
    DriveWriteLog("Setting MountRoot has the unusable value \"" + stored + "\"; using the default",
                  "settings", true);
  }
  return platform::folders::home() + "/Velmo Drives";
}

std::string DriveMountFolder(const std::string& DriveLetter) {
  // Only the first character is used: "S:" gives MountRoot() + "/S", and an empty letter gives
  // MountRoot() + "/".
  return MountRoot() + "/" + DriveLetter.substr(0, 1);
}

bool IsValidDriveLetter(const std::string& Letter) {
  std::string t = trimmed(Letter);
  while (!t.empty() && t.front() == '\\') t.erase(0, 1);
  while (!t.empty() && t.back() == '\\') t.pop_back();
  return t.size() == 2 && t[1] == ':' &&
         ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
}

bool IsValidDriveFolder(const std::string& Folder) {
  if (Folder.find('\0') != std::string::npos) return false;
  const std::string t = trimmed(Folder);
  if (!t.empty() && t.front() == '/') return false;
  size_t start = 0;
  // Each component between "/" or "\" is trimmed before the compare, so " .. " is refused while
  // "..x" passes. start reaches size + 1 to stop after a trailing separator, and empty text is
  // accepted.
  while (start <= t.size()) {
    size_t end = t.find_first_of("/\\", start);
    if (end == std::string::npos) end = t.size();
    if (trimmed(t.substr(start, end - start)) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string NoticeLines(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() + 8);
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      // A CR LF pair is copied as one break so it is not doubled, and a lone CR or LF becomes CR
      // LF: "a", CR, "b" gives "a", CR LF, "b".
      if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

void DriveWriteLog(const std::string& Message, const std::string& Tag, bool IsError) {
  // Reads LoggingEnabled through a snapshot, which takes g_lock; callers must not hold that lock.
  if (!DriveSettingsSnapshot().LoggingEnabled) return;
  WriteLog(Message, Tag, IsError);
}
