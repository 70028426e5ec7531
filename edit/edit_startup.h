// The start of Velmo.Edit: its command line, the installed copy (found, refreshed when the
// running file is a newer version, started in its place), the single instance with the
// forwarded link, removal, and the ending of other copies.
#pragma once

#include <chrono>
#include <string>
#include <vector>
#include <sys/types.h>

struct TEditCommandLine {
  bool Install = false;    // "/install" or "-install", any case
  bool Uninstall = false;
  bool Silent = false;
  std::string Link;        // the first argument when it is no switch
  bool HasLink = false;    // there is such an argument (it may be empty)
  std::vector<std::string> Arguments;  // all of them, as given
};
TEditCommandLine ParseEditCommandLine(const std::vector<std::string>& Arguments);

struct TEditStartupValues {
  std::string OwnFile;          // the running executable
  std::string OwnFolder;        // with a trailing "/"
  std::string InstalledFile;
  std::string InstalledFolder;  // with a trailing "/"
  bool IsInstalledCopy = false;
};
// The installed copy: the App Paths entry when it names an existing file, else
// "Velmo Edit/Velmo.Edit" in the local application data folder when that exists, else
// "Velmo.Edit" beside the running file.
TEditStartupValues ReadStartupValues(const std::string& OwnFile);

// The version built into an executable of this program ("1.2.3"), read from the file's
// bytes without running it; empty when the file carries none.
std::string ExecutableVersion(const std::string& FileName);
// This program's version.
std::string OwnVersion();
// -1, 0 or 1 as version A is lower than, equal to or higher than B, compared number by
// number ("1.10" above "1.9"); an empty or malformed version is the lowest.
int CompareVersions(const std::string& A, const std::string& B);

// Copies the running file over the installed copy when that is missing or of a lower
// version (the folder is made first). False when the copy failed; nothing is reported.
bool RefreshInstalledCopy(const TEditStartupValues& Values);

// Ends the other running copies of this program that belong to our user and to this
// desktop session (the same runtime, cache and home folders): SIGTERM, then SIGKILL after
// Wait. Returns how many ended.
int KillOtherInstances(std::chrono::milliseconds Wait = std::chrono::seconds(5));

// Sends Link to the running copy's monitor window (copy-data 1976). When the window is
// not there yet (the running copy is still starting) the send is tried again until
// Patience has passed. True when the window took it.
bool ForwardLink(const std::string& Link, std::chrono::milliseconds Patience = std::chrono::seconds(10));

// The removal ("uninstall"): ends other copies, unregisters, deletes the installed copy
// unless it is the running one, and tells the user (message boxes as the program shows
// them; "silent" keeps the success boxes away).
void RunUninstall(const TEditCommandLine& CommandLine, const TEditStartupValues& Values);
