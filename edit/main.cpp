// Velmo.Edit: the handler of "velmo:" links. It opens the linked file in its application,
// locks it where the account allows, watches it and uploads every saved version. One copy
// runs per user session: the installed one; other starts hand their link over and end.
#include "client/tarvik_api_settings.h"
#include "client/ui/client_dialogs.h"
#include "client/velmoapps_common.h"
#include "edit/edit_icon.h"
#include "edit/edit_questions.h"
#include "edit/edit_registration.h"
#include "edit/edit_startup.h"
#include "edit/editmonitor_form.h"
#include "platform/executable_path.h"
#include "platform/folders.h"
#include "platform/headless.h"
#include "platform/processes.h"
#include "platform/prompts_qt.h"
#include "platform/session_end.h"
#include "platform/single_instance.h"

#include <QApplication>
#include <QFontDatabase>

#include <filesystem>
#include <memory>

int main(int argc, char** argv) {
  const TEditCommandLine commandLine = ParseEditCommandLine(std::vector<std::string>(argv + 1, argv + argc));

  // Without a display the program still runs, with its notices in its log.
  platform::use_offscreen_without_display();
  PrepareClientDialogs();
  // Qt reads no switches of ours: a link is never taken for one of Qt's options.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QApplication::setApplicationName("Velmo Edit");
  QApplication::setQuitOnLastWindowClosed(false);
  InitializeTarvikAPI();
  platform::set_prompts(platform::make_qt_prompts());
  InstallClientDialogs();

  if (commandLine.Install) {
    RegisterProtocolHandler();
    return 0;
  }
  const TEditStartupValues values = ReadStartupValues(platform::executable_path());
  if (commandLine.Uninstall) {
    RunUninstall(commandLine, values);
    return 0;
  }

  auto instance = std::make_unique<platform::SingleInstance>("Velmo.Edit");
  if (instance->already_running()) {
    if (values.IsInstalledCopy) {
      // An empty link goes over too: the running copy says what is wrong with it.
      if (commandLine.HasLink) ForwardLink(commandLine.Link);
      return 0;
    }
    KillOtherInstances();
    instance = std::make_unique<platform::SingleInstance>("Velmo.Edit");
  }

  if (!values.IsInstalledCopy) {
    RefreshInstalledCopy(values);
    if (std::filesystem::exists(values.InstalledFile)) {
      instance.reset();
      std::vector<std::string> forward{values.InstalledFile};
      forward.insert(forward.end(), commandLine.Arguments.begin(), commandLine.Arguments.end());
      platform::processes::start(forward);
      return 0;
    }
  }

  app.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  QApplication::setWindowIcon(EditApplicationIcon(QString::fromStdString(platform::folders::program_dir())));
  int code = 0;
  // The end of the session ends the program as the menu's Exit does, with a few seconds
  // for the uploads under way; what is left goes up at the next start. Taken from before
  // the monitor's window can be found, so that no signal meets the default action.
  TEditMonitorForm* monitor = nullptr;
  platform::on_termination_signal([&monitor](int) {
    if (monitor) monitor->EndSession();
    else QCoreApplication::exit(0);
  });
  {
    TEditMonitorOptions options;
    if (commandLine.HasLink) options.FirstArgument = commandLine.Link;
    TEditMonitorForm form(options);
    monitor = &form;
    platform::set_prompts(MakeEditPrompts(platform::make_qt_prompts(form.tiTray), &form));
    code = app.exec();
    monitor = nullptr;
    platform::set_prompts(platform::make_qt_prompts());
  }
  return code;
}
