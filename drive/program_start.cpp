/*
 * Reads the drive program's command line and carries out the steps that come before any window. It
 * hands install or uninstall to the installer beside the program, checks the file-system driver
 * and offers a repair, and forwards a second start's request to the running instance by broadcast.
 * Each step that must stop the start reports through ShowStartMessage, which writes to standard
 * error before the box is shown.
 */
#include "drive/program_start.h"

#include "client/ascii_text.h"
#include "client/qxutils_extras.h"
#include "drive/drive_settings.h"
#include "platform/fskit_module.h"
#include "platform/messages.h"
#include "platform/processes.h"
#include "platform/prompts.h"

#include <cstdio>
#include <filesystem>

namespace {

// A lone "/" or "-" is no switch and lands in Ignored as an unexpected parameter; "-tray" and
// "/TRAY" are both switches.
bool is_switch(const std::string& p) { return p.size() > 1 && (p[0] == '/' || p[0] == '-'); }

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

TDriveCommandLine ParseDriveCommandLine(const std::vector<std::string>& Params) {
  TDriveCommandLine c;
  c.Params = Params;
  // This first pass looks only for install or uninstall, anywhere, so with either one the rest is
  // handed over unchecked: {"/folder", "/install"} returns at once with Install set and Folder
  // unset.
  for (const std::string& p : Params) {
    if (!is_switch(p)) continue;
    const std::string name = ascii::lower(p.substr(1));
    if (name == "install") c.Install = true;
    if (name == "uninstall") c.Uninstall = true;
  }
  if (c.Install || c.Uninstall) return c;

  // Folder can only be set at index 0, before index 1 is reached, so the skip below applies just
  // when "folder" came first: {"/folder", "42", "/tray"} gives Folder, Tray and FolderId "42",
  // while {"/tray", "42"} ignores "42".
  for (size_t i = 0; i < Params.size(); ++i) {
    const std::string& p = Params[i];
    if (!is_switch(p)) {
      if (i == 1 && c.Folder) continue;  // the folder id, checked below
      c.Ignored.push_back("unexpected parameter \"" + p + "\" ignored");
      continue;
    }
    const std::string name = ascii::lower(p.substr(1));
    bool* flag = name == "tray"     ? &c.Tray
                 : name == "search" ? &c.Search
                 : name == "folder" ? &c.Folder
                                    : nullptr;
    if (!flag) {
      c.Ignored.push_back("unknown switch \"" + p + "\" ignored");
      continue;
    }
    if (name == "folder" && i != 0) {
      c.Ignored.push_back("\"" + p + "\" ignored: it must come first, followed by the folder id");
      continue;
    }
    *flag = true;
  }
  if (c.Folder) {
    // A second parameter that is itself a switch, as in {"/folder", "/tray"}, is read as a switch
    // above and must still pass ParseFolderId here, or the whole line is refused.
    if (Params.size() < 2 || !ParseFolderId(Params[1])) {
      c.Error = "\"folder\" needs a whole-number folder id as the second parameter";
      return c;
    }
    c.FolderId = Params[1];
  }
  return c;
}

std::string DriverPackagePath(const std::string& ProgramFolder) { return ProgramFolder + "/cbfs.cab"; }
std::string DriverInstallerPath(const std::string& ProgramFolder) {
  return ProgramFolder + "/Velmo.Drive.Install";
}

void ShowStartMessage(const std::string& Text, bool Question, bool* Yes) {
  std::fprintf(stderr, "%s: %s\n", kApplicationTitle, Text.c_str());
  std::fflush(stderr);
  const auto answer = platform::prompts()->message_box(
      kApplicationTitle, Text, Question ? platform::MessageButtons::YesNo : platform::MessageButtons::Ok,
      Question ? platform::MessageIcon::Question : platform::MessageIcon::Error);
  // Yes is optional and becomes true only on a Yes answer; any other answer leaves it false.
  if (Yes) *Yes = answer == platform::MessageResult::Yes;
}

void HandOverToInstaller(const TDriveCommandLine& CommandLine, const std::string& ProgramFolder) {
  const std::string cab = DriverPackagePath(ProgramFolder);
  const std::string installer = DriverInstallerPath(ProgramFolder);
  if (!exists(cab) && !exists(installer)) {
    ShowStartMessage("The required installation files were not found.\r\r" + cab + "\r\r" + installer +
                         "\r\rPlease install the " + kApplicationTitle + " properly.",
                     false);
    return;
  }
  // The installer gets the parameters as they came, each one argument: nothing is split
  // or interpreted again on the way.
  std::vector<std::string> argv{installer};
  // Only the first two parameters reach the installer, and the second only when it is not empty.
  if (!CommandLine.Params.empty()) argv.push_back(CommandLine.Params[0]);
  if (CommandLine.Params.size() > 1 && !CommandLine.Params[1].empty())
    argv.push_back(CommandLine.Params[1]);
  int error = 0;
  // A zero return counts as failure; it is reported on standard error only, and the caller ends
  // the program either way.
  if (platform::processes::start(argv, {}, &error) == 0)
    std::fprintf(stderr, "%s: could not start %s (error %d)\n", kApplicationTitle, installer.c_str(), error);
}

bool IsDriverInstalled() { return platform::fskit::module_installed("JVQ.Disk", 1); }

bool CheckDriverInstalled(const std::string& ProgramFolder) {
  if (IsDriverInstalled()) return true;
  const std::string cab = DriverPackagePath(ProgramFolder);
  const std::string installer = DriverInstallerPath(ProgramFolder);
  if (!exists(cab) && !exists(installer)) {
    ShowStartMessage(
        "The file system device driver is not properly installed.\r\rPlease install Velmo Drive or "
        "Velmo Tools properly.",
        false);
    return false;
  }
  bool yes = false;
  ShowStartMessage(
      "The file system device driver is not properly installed.\r\rWould you want to try to fix the "
      "Velmo Drive installation?\r\rOtherwise you should install Velmo Drive or Velmo Tools properly.",
      true, &yes);
  if (yes) RunElevated(installer, std::vector<std::string>{"/install"});
  // False even after Yes: the elevated installer runs on its own and this start ends.
  return false;
}

void ForwardToRunningInstance(const TDriveCommandLine& CommandLine) {
  // Search wins over Folder, and Folder over a plain start; "tray" alone sends nothing, so the
  // running instance stays as it is.
  if (CommandLine.Search) {
    platform::messages::broadcast(RegisterSearchMessage(), 0, 0);
  } else if (CommandLine.Folder) {
    BroadcastFolderMessage({}, CommandLine.FolderId);
  } else if (!CommandLine.Tray) {
    platform::messages::broadcast(RegisterShowMessage(), 0, 0);
  }
}
