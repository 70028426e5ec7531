// Known folders of the desktop, mapped onto the XDG base directories.
//
// All paths are UTF-8 and carry no trailing separator. Folders that the suite owns
// (temporary, runtime, settings) are created on first use with mode 0700; one that is
// owned by another user or that others may write is refused (UnsafeFolder), and nothing
// is written into it.
#pragma once

#include <stdexcept>
#include <string>

namespace platform::folders {

// A folder the suite keeps private is not: what() names it and says why.
class UnsafeFolder : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $HOME (falls back to the password database).
std::string home();
// The user's documents and desktop folders (xdg-user-dirs, else ~/Documents, ~/Desktop).
std::string documents();
std::string desktop();
// $XDG_CONFIG_HOME or ~/.config.
std::string config_home();
// $XDG_DATA_HOME or ~/.local/share: the local application data folder.
std::string local_app_data();
// $XDG_CACHE_HOME or ~/.cache.
std::string cache_home();

// The suite's settings folder: config_home()/tarvik (created, 0700). The HKCU hive and
// the data-protection key live here. Throws UnsafeFolder (as do temp_dir and runtime_dir).
std::string settings_dir();

// The user's private temporary folder: cache_home()/tarvik/tmp, created with mode 0700.
// Never the shared /tmp.
std::string temp_dir();

// Per-user runtime folder for sockets, locks and atoms: $XDG_RUNTIME_DIR/tarvik when
// that exists, else cache_home()/tarvik/run; created with mode 0700.
std::string runtime_dir();

// The machine folder (HKLM hive, driver install records): $VELMO_MACHINE_DIR, else
// /var/lib/tarvik. Not created here: ordinary users cannot write it.
std::string machine_dir();

// Folder of the running executable (/proc/self/exe).
std::string program_dir();
// File name of the running executable, e.g. "Velmo.Drive", also after the file was
// replaced while the program runs.
std::string program_file_name();

// Creates dir and its parents; the last component gets mode 0700 and is checked to be a
// directory owned by us that others cannot write. Returns false when it is not safe.
bool ensure_private_dir(const std::string& dir);

}  // namespace platform::folders
