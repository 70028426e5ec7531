// The tools of the family that the tray menu starts, each only when its executable lies
// in the program folder, and the sibling sync monitor's autostart.
#pragma once

#include <string>
#include <vector>

struct TToolEntry {
  const char* MenuName;   // the menu item's name ("mnExplorer")
  const char* Caption;    // its caption ("Velmo Explorer")
  const char* ExeName;    // the executable in the program folder ("Velmo.Explorer")
  bool EnabledByFile;     // the item is also enabled only when the file exists
};

// The six tools in menu order; the first is the tray's default item.
const std::vector<TToolEntry>& ControlPanelTools();

inline constexpr const char* kExplorerExe = "Velmo.Explorer";
inline constexpr const char* kSyncExe = "Velmo.Sync";
inline constexpr const char* kDriveExe = "Velmo.Drive";
inline constexpr const char* kSyncMonitorExe = "Velmo.Sync.Monitor";

// ProgramFolder + "/" + ExeName.
std::string ToolPath(const std::string& ProgramFolder, const std::string& ExeName);
// Whether that file exists.
bool ToolExists(const std::string& ProgramFolder, const std::string& ExeName);

// Starts the tool with Args and the program folder as working folder (Hidden: asked to
// start without a window). False when it could not be started; nobody is told.
bool StartTool(const std::string& ProgramFolder, const std::string& ExeName,
               const std::vector<std::string>& Args = {}, bool Hidden = false);

// The autostart entries: the control panel's own ("Velmo Control Panel", its executable
// with "/tray") and the sync monitor's ("Velmo Sync Monitor").
inline constexpr const char* kControlPanelAutostart = "Velmo Control Panel";
inline constexpr const char* kSyncMonitorAutostart = "Velmo Sync Monitor";

// The command an entry runs: the program quoted, then " /tray".
std::string TrayCommand(const std::string& ProgramPath);
// Writes the control panel's own entry for ExePath.
bool WriteControlPanelAutostart(const std::string& ExePath);

// The sync-monitor autostart rule. On: the entry for the program folder's sync monitor,
// then starts it with "/tray", hidden, without testing whether it exists or runs. Off:
// removes the entry and asks a running sync monitor to close (not forced).
void ApplySyncMonitorAutostart(const std::string& ProgramFolder, bool On);
