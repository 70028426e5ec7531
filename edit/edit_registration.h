// Registration of Velmo.Edit as the handler of "velmo:" links and ".velmo" files.
//
// The settings registry keeps the keys the suite reads and writes (the scheme's class key,
// the ".velmo" extension, the App Paths entry, the browser's elevation policy); of these
// only the App Paths entry means something here (it names the installed copy). The desktop
// learns of the handler through a desktop entry, a shared-mime-info type for "*.velmo" and
// the defaults in mimeapps.list (platform/url_scheme.h).
#pragma once

#include "platform/registry.h"
#include "platform/url_scheme.h"

#include <string>

inline constexpr const char* kEditExeName = "Velmo.Edit";
inline constexpr const char* kEditAppPathsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Velmo.Edit.exe\\";
inline constexpr const char* kEditClassKey = "Software\\Classes\\Velmo";
inline constexpr const char* kEditDesktopId = "velmo-edit.desktop";
inline constexpr const char* kEditFileType = "application/x-velmo";

// The desktop registration of the program at Program.
platform::url_scheme::Handler EditUrlHandler(const std::string& Program);

// "Software\Classes\Velmo" opens under HKCU, else under HKLM.
bool IsProtocolRegistered();
// Writes the registry table for the running executable (or Program when given) and
// registers it with the desktop.
void RegisterProtocolHandler(const std::string& Program = {});
// Deletes the keys under Root, one delete each (a key with subkeys stays), and for HKCU
// removes the desktop registration.
void UnregisterProtocolHandler(platform::Registry::Hive Root);
