/*
 * Turns WebDAV addresses into network-drive paths, and those paths into credential targets. It
 * also lists free drive letters, and maps, waits for and restores drives through the platform
 * network-drive layer. Every connection call passes a mount root that is read from the registry,
 * with a home-folder fallback. MapNetworkDrive moves from the given credentials to a stored one
 * and then to prompting, remembering accepted answers. RestoreVelmoDAVDrives reconnects remembered
 * but unavailable letters whose target contains "webdav" and has a stored credential, on the
 * caller's thread or a new one.
 */
#include "controlpanel/velmodav_utils.h"

#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api_session.h"
#include "platform/folders.h"
#include "platform/generic_credentials.h"
#include "platform/network_drives.h"
#include "platform/prompts.h"

#include <QApplication>

#include <algorithm>

namespace nd = platform::network_drives;

namespace {

// Every occurrence of Part removed, without regard to ASCII case.
std::string RemoveAll(std::string Text, const std::string& Part) {
  // ASCII lowering keeps the length, so positions found in the lowered copy are valid in Text. The
  // search resumes at the same position because the erase has shifted the rest left.
  const std::string part = ascii::lower(Part);
  for (size_t at = ascii::lower(Text).find(part); at != std::string::npos; at = ascii::lower(Text).find(part, at))
    Text.erase(at, Part.size());
  return Text;
}

std::string ReplaceAll(std::string Text, const std::string& From, const std::string& To, bool IgnoreCase) {
  size_t at = 0;
  while (true) {
    at = IgnoreCase ? ascii::lower(Text).find(ascii::lower(From), at) : Text.find(From, at);
    if (at == std::string::npos) return Text;
    Text.replace(at, From.size(), To);
    // Searching resumes after the inserted text, so a replacement is never scanned again; for
    // example, "/" becomes "\\" once per slash.
    at += To.size();
  }
}

char LetterOf(const std::string& Drive) { return Drive.empty() ? 0 : Drive[0]; }

std::string ApplicationTitle() { return QApplication::applicationDisplayName().toStdString(); }

}  // namespace

// A fixed ordinal above 5, so VelmoDAVNetworkPath adds "@SSL" for every https endpoint.
int WindowsVersion() { return 9; }

std::string VelmoDAVNetworkPath(const std::string& Endpoint, int WindowsVersionOrdinal) {
  std::string path = Endpoint;
  const bool secure = ascii::lower(path).rfind("https://", 0) == 0;
  path = ReplaceAll(path, "https://", "\\\\", true);
  path = ReplaceAll(path, "http://", "\\\\", true);
  path = ReplaceAll(path, "/", "\\", false);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  // An endpoint without a scheme still gets the leading double backslash.
  if (path.rfind("\\\\", 0) != 0) path = "\\\\" + path;
  if (secure && WindowsVersionOrdinal > 5) path += "@SSL";
  return path + "\\DavWWWRoot";
}

void FillFreeDriveLetters(std::vector<std::string>& List, const std::set<char>& Used) {
  List.clear();
  // Counts down from Z to D, so the list starts at the highest free letter; A to C are never
  // offered.
  for (char l = 'Z'; l >= 'D'; --l)
    if (!Used.count(l)) List.push_back(std::string(1, l) + ":");
}

void FillFreeDriveLetters(std::vector<std::string>& List) {
  FillFreeDriveLetters(List, nd::letters_in_use(DriveMountRoot()));
}

std::string CredentialTarget(const std::string& RemoteName) {
  std::string t = RemoteName;
  // Order matters: "\\\\" must go before the single "\\", and "\\DavWWWRoot" must go before "\\",
  // or "DavWWWRoot" would be left behind. All removals ignore case, so "\\davwwwroot" is removed
  // as well.
  for (const char* part : {"http://", "https://", "\\\\", "@SSL", "\\DavWWWRoot", "\\"}) t = RemoveAll(t, part);
  return t;
}

std::string DriveMountRoot() {
  std::string root = RegReadString(platform::Registry::CurrentUser, "Software\\Tarvik\\Velmo Drive\\", "MountRoot");
  while (!root.empty() && static_cast<unsigned char>(root.back()) <= ' ') root.pop_back();
  // "~/Drives" becomes the home folder followed by "/Drives".
  if (root.rfind("~/", 0) == 0) root = platform::folders::home() + root.substr(1);
  // An empty value, a relative path, or text containing NUL falls back to "Velmo Drives" in the
  // home folder.
  if (root.empty() || root[0] != '/' || root.find('\0') != std::string::npos)
    root = platform::folders::home() + "/Velmo Drives";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string DriveLetterFolder(const std::string& Drive) { return nd::drive_folder(DriveMountRoot(), LetterOf(Drive)); }

std::string DriveLabelKey(const std::string& Path) {
  // Backslashes become '#' so the whole path fits into a single key name.
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\" + ReplaceAll(Path, "\\", "#", false);
}

bool DirectoryAccessible(const std::string& Path) { return nd::folder_accessible(Path); }

namespace {

// Waits Milliseconds while processing messages, in short steps so that a stop request
// ends the wait at once; false when stopped.
bool DelayUnlessStopped(unsigned Milliseconds, const std::stop_token& Stop) {
  // The 50 ms step bounds how long a stop request can go unnoticed.
  constexpr unsigned kStep = 50;
  for (unsigned waited = 0; waited < Milliseconds; waited += kStep) {
    if (Stop.stop_requested()) return false;
    DelayWithMessages(std::min(kStep, Milliseconds - waited));
  }
  // A stop that arrives during the last step is still reported as false.
  return !Stop.stop_requested();
}

}  // namespace

bool WaitUntilAccessible(const std::string& Drive, unsigned First, unsigned Every, std::stop_token Stop) {
  const std::string folder = DriveLetterFolder(Drive);
  // The deadline is taken before the first delay, so First counts against kDriveReadyWait.
  const auto deadline = std::chrono::steady_clock::now() + kDriveReadyWait;
  if (!DelayUnlessStopped(First, Stop)) return false;
  // The folder must be both a mount point and readable; an existing but unmounted folder keeps the
  // loop waiting.
  while (!(nd::is_mount_point(folder) && DirectoryAccessible(folder))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!DelayUnlessStopped(Every, Stop)) return false;
  }
  return true;
}

int ConnectDrive(const std::string& Drive, const std::string& Path, const std::string& UserName, bool WaitFlag,
                 const std::string& Password, std::stop_token Stop) {
  const int code = nd::add_connection(DriveMountRoot(), LetterOf(Drive), Path, UserName, Password, Stop);
  // The wait happens only when asked for and only when the folder is not yet readable; its outcome
  // does not change the returned connect code.
  if (code == nd::kNoError && WaitFlag && !DirectoryAccessible(DriveLetterFolder(Drive)))
    WaitUntilAccessible(Drive, 0, 1000, Stop);
  return code;
}

bool MapNetworkDrive(const std::string& Drive, const std::string& Path, const std::string& UserName,
                     const std::string& Password) {
  // The first attempt uses exactly the given credentials, which may be empty.
  int code = nd::add_connection(DriveMountRoot(), LetterOf(Drive), Path, UserName, Password);
  // The server wants credentials: ask, as the desktop does for a mapping that may prompt.
  const std::string target = CredentialTarget(Path);
  // The prompt offers the account's user name, which the WebDAV service usually shares.
  std::string user = UserName.empty() ? SessionSnapshot().LoginInfo.UserName : UserName;
  // A stored credential is tried once, and only after an authentication failure.
  if (code == nd::kErrorInvalidPassword || code == nd::kErrorAccessDenied) {
    if (auto stored = platform::credentials::read_generic(target)) {
      user = stored->user;
      code = nd::add_connection(DriveMountRoot(), LetterOf(Drive), Path, stored->user, stored->password);
    }
  }
  // Prompts repeatedly until the connection succeeds, fails for a reason other than credentials,
  // or the user cancels.
  while (code == nd::kErrorInvalidPassword || code == nd::kErrorAccessDenied) {
    auto answer = platform::prompts()->ask_credentials(
        ApplicationTitle(), "Enter your credentials to connect to " + Path, user, "", true, false);
    if (!answer) {
      code = nd::kErrorCancelled;
      break;
    }
    user = answer->user;
    code = nd::add_connection(DriveMountRoot(), LetterOf(Drive), Path, answer->user, answer->password);
    // An answer is remembered only after it has actually connected.
    if (code == nd::kNoError && answer->remember)
      platform::credentials::write_generic(target, {answer->user, answer->password});
  }
  if (code != nd::kNoError) {
    platform::prompts()->message_box(ApplicationTitle(),
                                     "Could not map network drive.\r\r" + nd::error_text(code) + ".",
                                     platform::MessageButtons::Ok, platform::MessageIcon::Information);
    return false;
  }
  // Waits 500 ms first, then checks every second; there is no stop token and the result is not
  // used.
  WaitUntilAccessible(Drive, 500, 1000);
  return true;
}

bool ReadGenericCredential(const std::string& Target, std::string& UserName, std::string& Password) {
  // Without the privilege call returning 0, no credential is read at all.
  if (SetPrivilege("SeTrustedCredManAccessPrivilege", true) != 0) return false;
  auto credential = platform::credentials::read_generic(Target);
  if (!credential) return false;
  UserName = credential->user;
  Password = credential->password;
  return true;
}

void RefreshExplorerWindows() {}

std::thread RestoreVelmoDAVDrives(bool Synchronous, bool WaitForDrives, int* Connected, std::stop_token Stop) {
  auto work = [WaitForDrives, Stop](int* Count) {
    try {
      const std::string root = DriveMountRoot();
      int connected = 0;
      for (char l = 'A'; l <= 'Z' && !Stop.stop_requested(); ++l) {
        std::string remote;
        // Only letters remembered but currently unavailable are candidates; connected and unknown
        // letters are skipped.
        if (nd::get_connection(root, l, remote) != nd::kErrorConnectionUnavail) continue;
        const std::string target = CredentialTarget(remote);
        std::string user, password;
        // The target must contain "webdav" in exactly that lower case, and a credential must exist
        // for it.
        if (target.find("webdav") == std::string::npos || !ReadGenericCredential(target, user, password)) continue;
        if (ConnectDrive(std::string(1, l) + ":", remote, user, WaitForDrives, password, Stop) == nd::kNoError)
          ++connected;
      }
      if (connected > 0) RefreshExplorerWindows();
      // The count is written only when the loop finishes; an exception is swallowed and leaves
      // *Count untouched.
      if (Count) *Count = connected;
    } catch (...) {
    }
  };
  if (Synchronous) {
    work(Connected);
    // In the synchronous case the returned thread is empty and not joinable.
    return {};
  }
  // The background run gets nullptr, so its count is never reported; the caller owns the thread
  // and must join or detach it.
  return std::thread(work, nullptr);
}
