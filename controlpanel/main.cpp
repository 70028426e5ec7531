// Velmo.ControlPanel: the shared settings pages, the tray launcher of the family's tools
// and the WebDAV drive mapping. One instance runs per user; a second start hands its
// page to the first and ends.
#include "client/tarvik_api_settings.h"
#include "client/ui/client_dialogs.h"
#include "client/velmoapps_common.h"
#include "controlpanel/control_panel.h"
#include "controlpanel/program_start.h"
#include "controlpanel/tool_launcher.h"
#include "platform/executable_path.h"
#include "platform/folders.h"
#include "platform/headless.h"
#include "platform/prompts_qt.h"
#include "platform/single_instance.h"

#include <QApplication>
#include <QFontDatabase>

#include <cstdio>

int main(int argc, char** argv) {
  const TControlPanelCommandLine commandLine =
      ParseControlPanelCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  // Without a display the program still runs, without its tray.
  platform::use_offscreen_without_display();
  PrepareClientDialogs();
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Control Panel"));
  QApplication::setQuitOnLastWindowClosed(false);
  InitializeLogFolder();
  InitializeTarvikAPI();
  {
    auto s = LockSession();
    s->UserAgent = "JVQ.Win.Paid";
  }

  const std::string exePath = platform::executable_path();
  WriteControlPanelAutostart(exePath);

  platform::SingleInstance instance(kControlPanelInstanceName);
  if (instance.already_running()) {
    ForwardToRunningInstance(commandLine);
    FinalizeLogFolder();
    return 0;
  }
  if (!instance.owned()) {
    std::fprintf(stderr, "Velmo.ControlPanel: cannot take the single-instance lock\n");
    FinalizeLogFolder();
    return 1;
  }

  app.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  platform::set_prompts(platform::make_qt_prompts());
  InstallClientDialogs();
  int code = 0;
  {
    TVelmoControlPanelForm::TOptions options;
    options.ProgramFolder = platform::folders::program_dir();
    options.ExePath = exePath;
    options.ShowAtStart = !commandLine.Tray;
    options.HasTab = commandLine.HasTab;
    options.TabPage = commandLine.TabPage;
    TVelmoControlPanelForm form(options);
    platform::set_prompts(platform::make_qt_prompts(form.tiTray));
    code = app.exec();
    RemoveClientDialogs();
    platform::set_prompts(platform::make_qt_prompts());
  }
  FinalizeLogFolder();
  return code;
}
