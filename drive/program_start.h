// The start of the drive program before its window exists: the command line, the hand-over
// to the driver installer, the driver check and the hand-over of a second start to the
// running program. main.cpp runs these steps in order; tests call them one by one.
#pragma once

#include <string>
#include <vector>

// The switches of the command line. Each is led by "/" or "-" in any letter case and may
// stand anywhere; "folder" takes the folder id from the second parameter.
struct TDriveCommandLine {
  std::vector<std::string> Params;  // the parameters as given (without the program)
  bool Install = false;
  bool Uninstall = false;
  bool Tray = false;
  bool Search = false;
  bool Folder = false;
  std::string FolderId;  // the second parameter, a checked folder id, when Folder
  std::string Error;     // not empty: the command line is refused, for this reason
  // Parameters left aside, each with the reason: the start goes on as without them (a
  // desktop launcher may add what the program does not know). For the log.
  std::vector<std::string> Ignored;
};

// Reads Params. With "install" or "uninstall" every other parameter belongs to the
// installer and is not checked. Otherwise an unknown switch, a parameter that is no
// switch (except the folder id) and a "folder" that is not the first parameter are left
// aside (Ignored); a switch given twice counts once. "folder" first without a
// whole-number id in the second parameter refuses the command line: a folder deletion
// must never reach the running program with an id nobody meant.
TDriveCommandLine ParseDriveCommandLine(const std::vector<std::string>& Params);

// The driver package and the installer in ProgramFolder.
std::string DriverPackagePath(const std::string& ProgramFolder);
std::string DriverInstallerPath(const std::string& ProgramFolder);

// "install" / "uninstall": without the package and the installer, the error box naming
// both paths; otherwise starts the installer with the first parameter and, when not
// empty, the second. The program then ends.
void HandOverToInstaller(const TDriveCommandLine& CommandLine, const std::string& ProgramFolder);

// Whether the file-system driver is usable (the kit's module-status query).
bool IsDriverInstalled();

// IsDriverInstalled, and when it is not: the error box (no installation files beside the
// program) or the question whether to repair the installation, which on Yes starts the
// installer elevated with "/install". False when the program must end.
bool CheckDriverInstalled(const std::string& ProgramFolder);

// A second start: "search", "folder" and a plain start hand their request to the running
// program by broadcast; "tray" sends nothing.
void ForwardToRunningInstance(const TDriveCommandLine& CommandLine);

// Shows a start-up message box (caption "Velmo Drive") and writes its text to standard
// error, where it is seen when nobody can answer the box.
void ShowStartMessage(const std::string& Text, bool Question, bool* Yes = nullptr);
