// Velmo.Dialog: the open/save dialog for remote files and the file actions that other
// programs start by command line. Every start runs on its own (no single instance): an
// action verb runs and ends, otherwise the dialog runs until it closes.
#include "client/tarvik_api_settings.h"
#include "client/ui/client_dialogs.h"
#include "client/velmoapps_common.h"
#include "dialog/action_forms.h"
#include "dialog/dialog_command_line.h"
#include "dialog/dialog_hooks.h"
#include "dialog/program_start.h"
#include "dialog/shared_module.h"
#include "dialog/velmodialog_form.h"
#include "dialog/verb_actions.h"
#include "platform/headless.h"
#include "platform/prompts_qt.h"

#include <QApplication>
#include <QFontDatabase>

#include <cstdio>

namespace {

int Finish(int Code) {
  FinalizeLogFolder();
  return Code;
}

}  // namespace

int main(int argc, char** argv) {
  const TDialogCommandLine commandLine = ParseDialogCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!commandLine.Error.empty()) {
    std::fprintf(stderr, "%s: %s\n", kActionsTitle, commandLine.Error.c_str());
    return 2;
  }

  // Without a display the program still runs on the offscreen platform.
  platform::use_offscreen_without_display();
  PrepareClientDialogs();
  QApplication app(argc, argv);
  app.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  InitializeLogFolder();
  InitializeTarvikAPI();
  platform::set_prompts(platform::make_qt_prompts());
  InstallClientDialogs();
  InstallActionForms(DialogHooks());
  PrepareDialogApplication();
  WriteLog(DescribeCommandLine(commandLine), kDialogLogTag);

  int code = 0;
  {
    TSharedData data;
    if (commandLine.IsVerbMode()) {
      code = RunVerbMode(commandLine, data);
    } else {
      TOpenSaveDialog dialog(commandLine);
      if (dialog.Created()) {
        dialog.show();
        code = app.exec();
      }
    }
  }
  RemoveClientDialogs();
  return Finish(code);
}
