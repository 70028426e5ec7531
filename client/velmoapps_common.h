// VelmoApps.Common: where the suite's programs keep their log files.
//
// Every program calls InitializeLogFolder() at the start of main and FinalizeLogFolder()
// before it returns, so ~/.local/share/Tarvik/Logs exists once any program has started.
// (Set-up is explicit rather than a static initialiser so that it runs after the program,
// or a test, has settled its environment.)
#pragma once

#include <string>

// The log folder of this program run; empty before InitializeLogFolder and after
// FinalizeLogFolder. Written only by those two calls on the main thread.
extern std::string LogFolder;

// LocalAppDataFolder (or TempFolder when that is empty) + "/Tarvik/", created (0700).
std::string AppDataFolder();
// AppDataFolder + "Logs", without a trailing "/", created (0700).
std::string LogsFolder();

// Sets LogFolder to LogsFolder(), creating it.
void InitializeLogFolder();
// Ends the program's use of the log folder and clears LogFolder.
void FinalizeLogFolder();
