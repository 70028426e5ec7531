/*
 * Moves the session values in and out of the current user's registry and the defaults file, and
 * splits the server address into host, path and port. InitializeTarvikAPI runs once per process.
 * It sets built-in defaults and the program-name switches, registers the messages and reads the
 * defaults file, then calls LoadLoginInfo, which reads the Internet settings and account and ends
 * in ParseServerAddress. Registry work runs outside the session lock, and values are copied in or
 * out under short LockSession scopes. The Save functions write the registry and then broadcast a
 * registered message.
 */
#include "client/tarvik_api_settings.h"

#include "client/aes.h"
#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "platform/folders.h"
#include "platform/messages.h"

#include <QString>

#include <algorithm>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace {

constexpr auto HKCU = platform::Registry::CurrentUser;

using ascii::lower;
using ascii::starts_with_ci;

// Compares the lowercased tail with the lowercased suffix; false when the suffix is longer than s.
bool ends_with_ci(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == lower(suffix);
}

// Drops trailing "/" and every byte up to space, so "h/api/ " becomes "h/api"; the unsigned cast
// keeps bytes above 127.
void trim_trailing_blanks_and_slashes(std::string& s) {
  while (!s.empty() && (s.back() == '/' || static_cast<unsigned char>(s.back()) <= ' '))
    s.pop_back();
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// A whole decimal number (leading blanks and sign allowed), or nothing.
std::optional<std::int64_t> to_int(const std::string& text) {
  const std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  // from_chars rejects a leading '+', so it is skipped; "+12" gives 12, while "12x" (p stops
  // early) and out-of-range values give nothing.
  const char* first = t.data() + (t[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(first, t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string read_tarvik(const char* name) { return RegReadString(HKCU, kTarvikKey, name); }

// The string values of one key through a single opening of the settings database (each
// client object reads several of them when it is made and when it connects); "" for a
// missing value or key.
class KeyValues {
 public:
  // FReg is declared before FOpened, so it is already built when the initialiser opens the key;
  // swapping the members would break this.
  explicit KeyValues(const char* Key) : FOpened(FReg.open_key_read_only(Key)) {
    if (FOpened) FReg.read_together();
  }
  std::string operator()(const char* Name) {
    // When the key could not be opened, every name reads as "".
    return FOpened ? FReg.read_string(Name).value_or(std::string()) : std::string();
  }

 private:
  platform::Registry FReg{HKCU};
  bool FOpened;
};

// Read and written without the session lock, so it is an atomic of its own.
std::atomic<platform::messages::WindowHandle> application_window{0};

// The folder (with a trailing "/") of the program that the dialog's App Paths entry
// names, when that folder exists; else empty.
std::string DialogDataFolder() {
  // The empty name reads the key's default value.
  std::string path = RegReadString(HKCU, kDialogAppPathsKey, "");
  path = trim(path);
  // One pair of surrounding quotes is removed: "\"/opt/v/Velmo.Dialog\"" gives the folder
  // "/opt/v/".
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string folder = path.substr(0, slash + 1);
  struct stat st {};
  // A failed stat or a non-folder yields "", and the caller then keeps the program's own folder.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return folder;
}

// Writes a protected value, or deletes it when text is empty.
void write_protected(const char* key, const char* name, const std::string& text) {
  if (text.empty())
    RegRemoveValue(HKCU, key, name);
  else
    RegWriteString(HKCU, key, name, ProtectText(text));
}

}  // namespace

void ApplyProgramNameSwitches(const std::string& ExeFileName) {
  std::string name = ExeFileName;
  // ".exe" is stripped in any case, so "Velmo.Drive.EXE" counts as the drive program; the prefix
  // test for edit programs also ignores case.
  if (ends_with_ci(name, ".exe")) name.resize(name.size() - 4);
  const std::string l = lower(name);
  auto s = LockSession();
  // Stored as given, extension included; InitializeTarvikAPI compares this full text.
  s->ExeFileName = ExeFileName;
  s->IsDriveProgram = l == "velmo.drive" || l == "velmo.drive.uploader";
  s->IsUploaderProgram = l == "velmo.drive.uploader";
  s->IsEditProgram = starts_with_ci(name, "Velmo.Edit");
}

void InitializeTarvikAPI() {
  static std::once_flag once;
  // Later calls return at once, which is why the Save functions may call it just to make sure the
  // message numbers exist.
  std::call_once(once, [] {
    {
      auto s = LockSession();
      s->IsWindows8OrLater = CheckWindows8();
      s->DataFolder = platform::folders::program_dir() + "/";
      s->UserAgent = "JVQ.Win.Free";
    }
    ApplyProgramNameSwitches(platform::folders::program_file_name());

    using platform::messages::register_message;
    TarvikSignInMessage = register_message("TarvikSignInMessage");
    TarvikSignOutMessage = register_message("TarvikSignOutMessage");
    TarvikRefreshTools = register_message("TarvikRefreshTools");
    VelmoSettingsMessage = register_message("Velmo.SettingsMessage");
    TarvikSpeedLimit = register_message("TarvikSpeedLimit");
    TarvikConnectSettings = register_message("TarvikConnectSettings");
    VelmoFolderRefreshMessage = register_message("Velmo.FolderRefreshMessage");
    TarvikNotify = register_message("TarvikNotify");

    {
      auto s = LockSession();
      s->Entity = "Tarvik";
      s->ProductLabel = "Tarvik Ambrel Apps";
      s->DefaultEndpoint = kBuiltInEndpoint;
      // Depends on IsDriveProgram, so it must follow ApplyProgramNameSwitches above.
      s->WikiURL = s->IsDriveProgram ? kBuiltInDriveWikiURL : kBuiltInWikiURL;
      s->PrivacyPolicyURL = kBuiltInPrivacyPolicyURL;
      s->TermsOfUseURL = kBuiltInTermsOfUseURL;
      s->SupportEmail = kBuiltInSupportEmail;
      s->ShowVelmoDAV = true;
      s->ForceEndpoint = s->Secure = s->ForceSecure = false;
    }
    {
      // The dialog may be started from anywhere (an add-in, a link): its installation's
      // defaults file is where its App Paths entry points.
      const std::string exe = LockSession()->ExeFileName;
      // A case-sensitive, whole-name comparison.
      if (exe == "Velmo.Dialog" || exe == "Velmo.Dialog.exe") {
        const std::string folder = DialogDataFolder();
        if (!folder.empty()) LockSession()->DataFolder = folder;
      }
    }
    std::string defaultsFile;
    {
      auto s = LockSession();
      // Built only after DataFolder may have been replaced by the dialog's folder.
      s->DefaultsFileName = s->DataFolder + "Velmo.Default.ini";
      defaultsFile = s->DefaultsFileName;
    }
    ReadDefaultsFile(defaultsFile);
    {
      // Transfer values return to their defaults here (150 and 100 MiB equal the field
      // initialisers); LoadTransferSettings replaces them later.
      auto s = LockSession();
      s->SessionToken.clear();
      s->SessionTokenTime = 0;
      s->DownloadByteRate = s->UploadByteRate = 0;
      s->MultiStreamDownload = s->MultiStreamUpload = false;
      s->MultiStreamDownloadDrive = s->MultiStreamUploadDrive = false;
      s->MultiStreamDownloadSize = 150LL * 1024 * 1024;
      s->MultiStreamUploadSize = 100LL * 1024 * 1024;
      s->MultiStreamDownloadCount = s->MultiStreamUploadCount = 4;
    }
    // Runs after the defaults file, because it reads DefaultEndpoint, ForceEndpoint and
    // UseOSUsername.
    LoadLoginInfo();
    const std::string cache = TempFolder() + "Velmo.Cache.tmp";
    LockSession()->CacheListFileName = cache;
  });
}

void LoadInternetSettings() {
  KeyValues read(kInternetSettingsKey);
  TInternetConnection c;
  // A missing, non-numeric or out-of-range value (outside 0 to 2) gives atAuto.
  const auto type = to_int(read("AccessType"));
  c.AccessType = (type && *type >= atDirect && *type <= atProxy)
                     ? static_cast<TInternetAccessType>(*type)
                     : atAuto;
  c.Proxy.Host = read("ProxyHost");
  c.Proxy.Port = read("ProxyPort");
  // Only the exact text "1" turns proxy authentication on.
  c.Proxy.UseAuth = read("ProxyAuth") == "1";
  c.Proxy.Username = UnprotectText(read("ProxyUsername"));
  c.Proxy.Password = UnprotectText(read("ProxyPassword"));
  std::string ca = read("CAFile");
  // The environment variable is consulted only when the registry value is empty.
  if (ca.empty()) {
    const char* env = std::getenv("VELMO_CA_FILE");
    if (env) ca = env;
  }
  const auto stall = to_int(read("StallTimeout"));
  const auto shortStall = to_int(read("ShortStallTimeout"));
  auto s = LockSession();
  s->InternetConnection = c;
  s->CAFile = ca;
  // Whole seconds from 1 to 86400 are accepted, so "120" gives 120000 ms; "0", "-5" or text gives
  // 60 s.
  s->StallLimit = (stall && *stall > 0 && *stall <= 86400) ? std::chrono::seconds(*stall) : kDefaultStallLimit;
  s->ShortStallLimit = (shortStall && *shortStall > 0 && *shortStall <= 86400) ? std::chrono::seconds(*shortStall)
                                                                             : kDefaultShortStallLimit;
  // The short limit never exceeds the long one: StallTimeout 2 with ShortStallTimeout 10 gives a
  // short limit of 2 s.
  s->ShortStallLimit = std::min(s->ShortStallLimit, s->StallLimit);
}

void LoadLoginInfo() {
  LoadInternetSettings();
  ClearSessionToken();

  std::string address, defaultEndpoint;
  bool forceEndpoint, useOSUsername;
  {
    auto s = LockSession();
    defaultEndpoint = s->DefaultEndpoint;
    forceEndpoint = s->ForceEndpoint;
    useOSUsername = s->UseOSUsername;
  }
  address = defaultEndpoint;
  // ForceEndpoint ignores the stored APIHost; a blank stored host also falls back to
  // DefaultEndpoint.
  if (!forceEndpoint) address = read_tarvik("APIHost");
  if (trim(address).empty()) address = defaultEndpoint;

  std::string user = UnprotectText(read_tarvik("APIUsername"));
  const std::string password = UnprotectText(read_tarvik("APIPassword"));
  const std::string token = UnprotectText(read_tarvik("AuthToken"));
  // The OS user name is used only when no user name is stored.
  if (user.empty() && useOSUsername) user = WindowsUserName();
  const bool tags = read_tarvik("DontAskForFileTags") == "1";
  const bool encryption = read_tarvik("DontAskForFileEncryption") == "1";

  // ParseServerAddress locks again while s is held, which works only because the lock is
  // recursive.
  auto s = LockSession();
  s->LoginInfo.Address = address;
  s->LoginInfo.UserName = user;
  s->LoginInfo.Password = password;
  s->LoginInfo.AuthToken = token;
  s->AccountForThisRun = false;
  ParseServerAddress();
  s->DontAskForFileTags = tags;
  s->DontAskForFileEncryption = encryption;
}

void ParseServerAddress() {
  auto s = LockSession();
  std::string a = s->LoginInfo.Address;
  // Replaces "%252f" in any case with "/", rescanning the lowercased text each time because a
  // shrinks; "h%252Fsub" becomes "h/sub".
  for (size_t at = 0; (at = lower(a).find("%252f", at)) != std::string::npos;) {
    a.replace(at, 5, "/");
    at += 1;
  }
  trim_trailing_blanks_and_slashes(a);
  if (ends_with_ci(a, "/api")) a.resize(a.size() - 4);
  if (!starts_with_ci(a, "http://") && !starts_with_ci(a, "https://")) a = "https://" + a;
  if (s->ForceSecure) {
    const size_t at = lower(a).find("http://");
    if (at != std::string::npos) a.replace(at, 7, "https://");
  }
  s->LoginInfo.Address = a;

  // secure only chooses the default port and is not stored.
  bool secure = false;
  std::string copy = a;
  if (starts_with_ci(copy, "http://")) {
    copy.erase(0, 7);
  } else if (starts_with_ci(copy, "https://")) {
    copy.erase(0, 8);
    secure = true;
  }
  std::string host = copy, path;
  const size_t slash = copy.find('/');
  if (slash != std::string::npos) {
    host = copy.substr(0, slash);
    path = copy.substr(slash);
  }
  trim_trailing_blanks_and_slashes(host);
  trim_trailing_blanks_and_slashes(path);

  std::string portText;
  // A text after the last ':' becomes the port; any port text containing "443", such as "8443",
  // also marks the address secure.
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    portText = trim(host.substr(colon + 1));
    if (!portText.empty()) {
      host.resize(colon);
      if (portText.find("443") != std::string::npos) secure = true;
    }
  }
  std::uint16_t port = secure ? 443 : 80;
  if (!portText.empty()) {
    const auto n = to_int(portText);
    if (n && *n > 0 && *n <= 65535) port = static_cast<std::uint16_t>(*n);
  }
  s->ServerHost = host;
  s->ServerPath = path;
  s->ServerPort = port;
  // Cleared each time the address is parsed.
  s->DAVEndpoint.clear();
}

void TTarvik::LoadTransferSettings() {
  KeyValues read(kTarvikKey);
  auto flag = [&](const char* name) { return read(name) == "1"; };
  auto number = [&](const char* name, std::int64_t fallback) { return to_int(read(name)).value_or(fallback); };
  auto count = [&](const char* name) -> std::uint32_t {
    // Missing counts give 4. A negative count cast to unsigned is huge, so -1 and 100 both give
    // 64, while 8 stays 8.
    const std::int64_t n = number(name, 4);
    // Compared unsigned: a negative count is as far out of range as a huge one.
    return static_cast<std::uint64_t>(n) > 64 ? 64u : static_cast<std::uint32_t>(n);
  };

  // Edit programs always use multi-stream transfers, whatever the registry says.
  const bool edit = LockSession()->IsEditProgram;
  const std::int64_t downRate = flag("LimitDownloadByteRate") ? number("DownloadByteRate", 0) : 0;
  const std::int64_t upRate = flag("LimitUploadByteRate") ? number("UploadByteRate", 0) : 0;
  const bool down = edit || flag("MultiStreamDownload");
  const bool up = edit || flag("MultiStreamUpload");
  // Each drive flag needs its general flag, which keeps the field's stated rule.
  const bool downDrive = down && flag("MultiStreamDownloadDrive");
  const bool upDrive = up && flag("MultiStreamUploadDrive");
  // The registry holds sizes in MiB, and this converts them to bytes.
  const std::int64_t downSize = number("MultiStreamDownloadSize", 150) * 1024 * 1024;
  const std::int64_t upSize = number("MultiStreamUploadSize", 100) * 1024 * 1024;
  const std::uint32_t downCount = count("MultiStreamDownloadCount");
  const std::uint32_t upCount = count("MultiStreamUploadCount");

  // A count adds only when it exceeds the running limit: download 20 and upload 20 give 16 + 20 =
  // 36, and 20 is not above 36; counts up to 16 never raise it.
  std::uint32_t limit = 16;
  if (downCount > limit) limit += downCount;
  if (upCount > limit) limit += upCount;

  auto s = LockSession();
  s->DownloadByteRate = downRate;
  s->UploadByteRate = upRate;
  s->MultiStreamDownload = down;
  s->MultiStreamUpload = up;
  s->MultiStreamDownloadDrive = downDrive;
  s->MultiStreamUploadDrive = upDrive;
  s->MultiStreamDownloadSize = downSize;
  s->MultiStreamUploadSize = upSize;
  s->MultiStreamDownloadCount = downCount;
  s->MultiStreamUploadCount = upCount;
  s->ConnectionsPerServer = limit;
}

void SaveLoginInfo(const TLoginInfo& Info, bool Broadcast) {
  // Needed for the sign-in and sign-out message numbers used in the broadcast.
  InitializeTarvikAPI();  // the message numbers
  TLoginInfo stored;
  {
    // The in-memory account, parsed address and cleared token apply even when nothing is stored
    // below.
    auto s = LockSession();
    s->SessionToken.clear();
    s->SessionTokenTime = 0;
    s->SessionFilePassword.clear();
    s->LoginInfo = Info;
    ParseServerAddress();
    // With a temporary token or an account for this run, nothing is written and nothing is
    // broadcast.
    if (!s->TemporaryAuthToken.empty() || s->AccountForThisRun) return;
    stored = s->LoginInfo;
  }
  try {
    RegWriteString(HKCU, kTarvikKey, "APIHost", stored.Address);
    // An empty user name removes both the stored name and the password.
    if (stored.UserName.empty()) {
      RegRemoveValue(HKCU, kTarvikKey, "APIUsername");
      RegRemoveValue(HKCU, kTarvikKey, "APIPassword");
    } else {
      RegWriteString(HKCU, kTarvikKey, "APIUsername", ProtectText(stored.UserName));
      RegWriteString(HKCU, kTarvikKey, "APIPassword", ProtectText(stored.Password));
    }
    write_protected(kTarvikKey, "AuthToken", stored.AuthToken);
  } catch (...) {
    // A failed write leaves the old values; the others are still told to reload.
  }
  if (!Broadcast) return;
  // Counts as signed in with a token, or with both a user name and a password.
  const bool signedIn =
      !stored.AuthToken.empty() || (!stored.UserName.empty() && !stored.Password.empty());
  platform::messages::broadcast(signedIn ? TarvikSignInMessage : TarvikSignOutMessage,
                                ApplicationWindow(), 0);
}

void SaveInternetSettings() {
  InitializeTarvikAPI();
  // The copy is taken and the lock released before the registry writes start.
  const TInternetConnection c = LockSession()->InternetConnection;
  try {
    const char* key = kInternetSettingsKey;
    RegWriteString(HKCU, key, "AccessType", std::to_string(static_cast<int>(c.AccessType)));
    RegWriteString(HKCU, key, "ProxyHost", c.Proxy.Host);
    RegWriteString(HKCU, key, "ProxyPort", c.Proxy.Port);
    RegWriteString(HKCU, key, "ProxyAuth", c.Proxy.UseAuth ? "1" : "0");
    RegWriteString(HKCU, key, "ProxyUsername", ProtectText(c.Proxy.Username));
    RegWriteString(HKCU, key, "ProxyPassword", ProtectText(c.Proxy.Password));
  } catch (...) {
    // Writes that fail are ignored; the others still reload what is stored.
  }
  // Sent even when writes failed, and with window 0, unlike SaveLoginInfo.
  platform::messages::broadcast(TarvikConnectSettings, 0, 0);
}

void SetApplicationWindow(platform::messages::WindowHandle Window) { application_window = Window; }

platform::messages::WindowHandle ApplicationWindow() { return application_window.load(); }

std::string VersionCaption(bool Compact) {
  int major = 0, minor = 0, release = 0, build = 0;
  // When the file version cannot be read, this fixed caption is returned.
  if (!FileVersion(major, minor, release, build)) return "Version 23.1.23";
  if (!Compact)
    return "Version " + std::to_string(major) + "." + std::to_string(minor) + "." +
           std::to_string(release) + "." + std::to_string(build);
  std::string out;
  // Each part is zero-padded to at least two digits, so 23, 1, 23, 0 gives "23012300"; parts of
  // three or more digits keep all their digits.
  for (int part : {major, minor, release, build}) {
    std::string digits = std::to_string(part);
    if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
    out += digits;
  }
  return out;
}
