// Network drives (in place of the desktop's mapped network connections): a WebDAV folder
// mounted at the folder of a drive letter, remembered so that it can be reconnected at
// the next start.
//
// A letter L lives at <mount root>/L, the same folders the virtual drive mounts at, so one
// letter is never used twice. A remembered connection is kept in the HKCU hive under
// "Network\L" (values "RemotePath", "UserName", "ProviderName"), as the desktop keeps its
// own; its password is never stored here (generic_credentials.h keeps passwords).
//
// Remote names are network paths as the suite writes them: "\\host[@SSL][@port]\path" or
// "\\host:port\path", where "@SSL" asks for https and a last component "DavWWWRoot" stands
// for the server's root.
//
// The mounting itself is a Mapper: davfs2 (mount -t davfs as root, or through an fstab
// entry with the "user" option otherwise) or gio (gvfs, where a session bus runs).
// Results are the desktop's error codes (0 success).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::network_drives {

inline constexpr int kNoError = 0;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorBadNetName = 67;
inline constexpr int kErrorAlreadyAssigned = 85;
inline constexpr int kErrorInvalidPassword = 86;
inline constexpr int kErrorBadDevice = 1200;
inline constexpr int kErrorConnectionUnavail = 1201;
inline constexpr int kErrorNoNetwork = 1222;
inline constexpr int kErrorCancelled = 1223;
inline constexpr int kErrorNotConnected = 2250;

// The system's text for a code ("The network name cannot be found" ...).
std::string error_text(int code);

// The address of a network path: "\\h@SSL\DavWWWRoot" -> "https://h/",
// "\\h:8080\webdav\DavWWWRoot" -> "http://h:8080/webdav/", "\\h@SSL@444\a" ->
// "https://h:444/a/". nullopt for anything that is not "\\" followed by a host.
std::optional<std::string> url_from_network_path(std::string_view path);

// <mount root>/L for a letter A-Z (any case); empty for another character.
std::string drive_folder(const std::string& mount_root, char letter);
// Whether folder is the root of a mounted file system.
bool is_mount_point(const std::string& folder);
// The letters whose folder below mount_root is a mount point.
std::set<char> letters_in_use(const std::string& mount_root);
// Whether folder can be listed. Never changes the current folder.
bool folder_accessible(const std::string& folder);

struct Remembered {
  char letter = 0;
  std::string remote_name;
  std::string user;
};
std::optional<Remembered> remembered(char letter);
bool remember(const Remembered& connection);
bool forget(char letter);

class Mapper {
 public:
  virtual ~Mapper() = default;
  // Mounts url at folder (an existing folder) with the credentials (user empty: none).
  // A stop request ends the attempt at once (kErrorCancelled).
  virtual int mount(const std::string& url, const std::string& folder, const std::string& user,
                    const std::string& password, std::stop_token stop) = 0;
  virtual int unmount(const std::string& folder) = 0;
};

// davfs2. The password travels to mount.davfs on its standard input, never on a command
// line. Locks are switched off (config file of our own in the settings folder). Waits for
// the mount helper at most timeout.
class Davfs2Mapper : public Mapper {
 public:
  explicit Davfs2Mapper(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int mount(const std::string& url, const std::string& folder, const std::string& user,
            const std::string& password, std::stop_token stop) override;
  int unmount(const std::string& folder) override;

 private:
  std::chrono::milliseconds timeout_;
};

// gvfs through "gio mount" (the password on its standard input); folder becomes a
// symbolic link to the gvfs folder of the mount.
class GioMapper : public Mapper {
 public:
  explicit GioMapper(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int mount(const std::string& url, const std::string& folder, const std::string& user,
            const std::string& password, std::stop_token stop) override;
  int unmount(const std::string& folder) override;

 private:
  std::chrono::milliseconds timeout_;
};

// gio where a session bus runs and gio and gvfs are found; davfs2 otherwise.
std::shared_ptr<Mapper> default_mapper();
// The process's mapper (tests install their own); never nullptr. Safe from any thread.
std::shared_ptr<Mapper> mapper();
void set_mapper(std::shared_ptr<Mapper> m);

// Connects remote_name at letter's folder and remembers it. 85 when the letter's folder
// is already a mount point, 67 for a remote name that is no network path, 1223 when stop
// was requested.
int add_connection(const std::string& mount_root, char letter, const std::string& remote_name,
                   const std::string& user, const std::string& password, std::stop_token stop = {});
// 0 with the remembered remote name when the letter is connected; 1201 with it when it
// is remembered but not connected; 2250 when the letter is not remembered.
int get_connection(const std::string& mount_root, char letter, std::string& remote_name);
// Disconnects the letter and, with forget_it, forgets it.
int cancel_connection(const std::string& mount_root, char letter, bool forget_it);

// Runs program (argv) with input on its standard input; returns its exit code (-1 when it
// could not start, did not end within timeout or was stopped, when it is ended) and what it
// wrote on standard output and error. No shell is involved.
int run_with_input(const std::vector<std::string>& argv, const std::string& input,
                   std::chrono::milliseconds timeout, std::string* output = nullptr,
                   std::stop_token stop = {});

}  // namespace platform::network_drives
