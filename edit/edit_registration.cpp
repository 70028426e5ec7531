/*
 * Registers and removes the handler for the link scheme and its link files. Registration writes
 * per-user registry entries through the platform registry layer: App Paths, the URL class with its
 * open command, the extension's open-with list and an elevation policy entry. It then registers a
 * desktop URL-scheme handler. Unregistration deletes the matching keys in the chosen hive.
 */
#include "edit/edit_registration.h"

#include "client/qxutils.h"
#include "platform/executable_path.h"

#include <filesystem>

namespace {

using platform::Registry;

constexpr const char* kFileExtsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.velmo\\";
constexpr const char* kElevationKey =
    "Software\\Microsoft\\Internet Explorer\\Low Rights\\ElevationPolicy\\"
    "{8C20BC35-03E9-48A4-9AA3-114B6416F0F4}\\";

// The App Paths entry carries the program's Windows-style name, as every program's does.
std::string app_paths_key_for(const std::string& name) {
  std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
  // ".exe" is added only when the name lacks it, so "edit" and "edit.exe" both give a key ending
  // in "App Paths\edit.exe\".
  if (key.size() < 4 || key.compare(key.size() - 4, 4, ".exe") != 0) key += ".exe";
  return key + "\\";
}

void write(const std::string& key, const std::string& name, const std::string& value) {
  try {
    // Failures are swallowed so that one unwritable key does not stop the remaining entries from
    // being written.
    RegWriteString(Registry::CurrentUser, key, name, value);
  } catch (...) {
    // A key that cannot be written is left as it is.
  }
}

}  // namespace

platform::url_scheme::Handler EditUrlHandler(const std::string& Program) {
  platform::url_scheme::Handler h;
  h.desktop_id = kEditDesktopId;
  h.name = "Velmo Edit";
  h.program = Program;
  h.scheme = "velmo";
  h.file_type = kEditFileType;
  h.file_type_comment = "Velmo edit link";
  h.file_glob = "*.velmo";
  return h;
}

bool IsProtocolRegistered() {
  Registry user(Registry::CurrentUser);
  // The user hive is checked first, then the machine-wide one, so a registration in either hive
  // counts.
  if (user.open_key_read_only(kEditClassKey)) return true;
  Registry machine(Registry::LocalMachine);
  return machine.open_key_read_only(kEditClassKey);
}

void RegisterProtocolHandler(const std::string& Program) {
  // An empty Program means the running executable registers itself.
  const std::string exe = Program.empty() ? platform::executable_path() : Program;
  const std::filesystem::path path(exe);
  const std::string name = path.filename().string();
  const std::string folder = path.parent_path().string() + "/";

  write(app_paths_key_for(name), "", exe);
  write("Software\\Classes\\Velmo\\", "", "URL:Velmo Protocol");
  write("Software\\Classes\\Velmo\\", "URL Protocol", "");
  write("Software\\Classes\\Velmo\\DefaultIcon\\", "", exe + ",0");
  // Both the executable and %1 are quoted, so paths and links containing spaces each reach the
  // program as one argument.
  write("Software\\Classes\\Velmo\\shell\\open\\command\\", "", "\"" + exe + "\" \"%1\"");
  write(kFileExtsKey, "", "");
  write(std::string(kFileExtsKey) + "OpenWithList\\", "a", name);
  write(std::string(kFileExtsKey) + "OpenWithList\\", "MRUList", "a");
  write(kElevationKey, "", "");
  write(kElevationKey, "AppName", name);
  write(kElevationKey, "AppPath", folder);
  RegWriteInteger(Registry::CurrentUser, kElevationKey, "Policy", 3);

  platform::url_scheme::register_handler(EditUrlHandler(exe));
}

void UnregisterProtocolHandler(platform::Registry::Hive Root) {
  Registry r(Root);
  // The list runs from the deepest keys of each tree up to their parents.
  for (const char* key :
       {"Software\\Malbrin\\Velmo Edit\\", kEditAppPathsKey, "Software\\Classes\\Velmo\\shell\\open\\command\\",
        "Software\\Classes\\Velmo\\shell\\open\\", "Software\\Classes\\Velmo\\shell\\",
        "Software\\Classes\\Velmo\\DefaultIcon\\", "Software\\Classes\\Velmo\\",
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.velmo\\OpenWithList\\",
        kFileExtsKey, kElevationKey})
    r.delete_key(key);
  // The desktop handler is per user, so it is removed only when the current user's hive is being
  // cleared.
  if (Root == Registry::CurrentUser) platform::url_scheme::unregister_handler(EditUrlHandler({}));
}
