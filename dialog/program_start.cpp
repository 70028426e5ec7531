/*
 * Gathers the start-up steps of the dialog program. It reads the install folder from the
 * registry's App Paths value and sets the window icon and display name. It also turns the parsed
 * command line into one readable log line, covering either the verb and its file or the dialog's
 * mode, filter and caller.
 */
#include "dialog/program_start.h"

#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "dialog/verb_actions.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>

std::string DialogInstallFolder() {
  const std::string program = RegReadString(platform::Registry::CurrentUser, kDialogAppPathsKey, "");
  const auto cut = program.find_last_of("/\\");
  // The separator is kept, so "C:/Apps/Velmo.Dialog.exe" gives "C:/Apps/" and callers can append a
  // file name directly. A value with neither "/" nor "\" yields an empty folder.
  return cut == std::string::npos ? std::string() : program.substr(0, cut + 1);
}

void PrepareDialogApplication() {
  const QString icon = QString::fromStdString(DialogInstallFolder() + "Velmo.Default.ico");
  // When the icon file is missing, nothing is set and the platform's default icon stays.
  if (QFileInfo(icon).isFile()) QApplication::setWindowIcon(QIcon(icon));
  QApplication::setApplicationDisplayName(kActionsTitle);
}

std::string DescribeCommandLine(const TDialogCommandLine& CommandLine) {
  if (CommandLine.IsVerbMode())
    return "Verb \"" + std::string(VerbWord(CommandLine.Verb)) + "\" for \"" + CommandLine.FilePath + "\"" +
           (CommandLine.RemoteId.empty() ? std::string(" (looked up by path)") : " (id " + CommandLine.RemoteId + ")");
  std::string text = CommandLine.DialogType == osSave ? "Dialog in save mode" : "Dialog in open mode";
  text += ", calling application " + std::to_string(CommandLine.CallingApp) + ", filter " +
          std::to_string(CommandLine.FilterIndex) + ", caller " + std::to_string(CommandLine.CallerWindow);
  if (CommandLine.AttachMode) text += ", attach mode";
  if (!CommandLine.FileToSave.empty()) text += ", file \"" + CommandLine.FileToSave + "\"";
  return text;
}
