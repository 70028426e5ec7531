/*
 * Builds the paths, start commands and autostart entries for the sibling tools the control panel
 * launches. Each tool is looked up as ProgramFolder/ExeName, and StartTool runs it through the
 * platform process layer with the program folder as working directory. The autostart command is
 * the quoted program plus " /tray". The control panel's own entry and the sync monitor's entry
 * both use it, and ApplySyncMonitorAutostart either writes and starts the monitor, or removes its
 * entry and closes it.
 */
#include "controlpanel/tool_launcher.h"

#include "client/qxutils_extras.h"
#include "platform/autostart.h"
#include "platform/processes.h"

#include <filesystem>

// A function-local static, built on the first call and handed out by reference afterwards; the
// order of the entries is the menu order.
const std::vector<TToolEntry>& ControlPanelTools() {
  static const std::vector<TToolEntry> tools = {
      {"mnExplorer", "Velmo Explorer", kExplorerExe, false},
      {"mnVelmoSync", "Velmo Sync", kSyncExe, false},
      {"mnVelmoDrive", "Velmo Drive", kDriveExe, true},
      {"mnVelmoMigration", "Velmo Migration", "Velmo.Migration", true},
      {"mnMailBackup", "Velmo Mail Backup", "Velmo.MailBackup", false},
      {"mnSyncMonitor", "Velmo SyncUp Monitor", kSyncMonitorExe, true},
  };
  return tools;
}

std::string ToolPath(const std::string& ProgramFolder, const std::string& ExeName) {
  return ProgramFolder + "/" + ExeName;
}

// The error_code overload makes a missing folder or an unreadable path come back as false instead
// of throwing.
bool ToolExists(const std::string& ProgramFolder, const std::string& ExeName) {
  std::error_code ec;
  return std::filesystem::is_regular_file(ToolPath(ProgramFolder, ExeName), ec);
}

bool StartTool(const std::string& ProgramFolder, const std::string& ExeName,
               const std::vector<std::string>& Args, bool Hidden) {
  std::vector<std::string> argv{ToolPath(ProgramFolder, ExeName)};
  argv.insert(argv.end(), Args.begin(), Args.end());
  platform::processes::StartOptions options;
  options.hidden = Hidden;
  options.working_dir = ProgramFolder;
  // A zero result from start is the only sign of failure; no error is reported further.
  return platform::processes::start(argv, options) != 0;
}

std::string TrayCommand(const std::string& ProgramPath) {
  // Quoting keeps a program path with spaces together as one argument in front of the switch.
  return platform::autostart::quote_exec_argument(ProgramPath) + " /tray";
}

bool WriteControlPanelAutostart(const std::string& ExePath) {
  return platform::autostart::write_command(kControlPanelAutostart, TrayCommand(ExePath));
}

void ApplySyncMonitorAutostart(const std::string& ProgramFolder, bool On) {
  if (On) {
    platform::autostart::write_command(kSyncMonitorAutostart,
                                       TrayCommand(ToolPath(ProgramFolder, kSyncMonitorExe)));
    StartTool(ProgramFolder, kSyncMonitorExe, {"/tray"}, true);
  } else {
    platform::autostart::remove(kSyncMonitorAutostart);
    CloseApplication(std::string(kSyncMonitorExe) + ".exe", false);
  }
}
