// Velmo.Drive: mounts the user's remote folders as local drives, with a tray icon and a
// settings window. One instance runs per user; a second start hands its request to the
// first and ends.
#include "client/tarvik_api_settings.h"
#include "client/ui/client_dialogs.h"
#include "client/velmoapps_common.h"
#include "drive/drive_settings.h"
#include "drive/drive_windows.h"
#include "drive/program_start.h"
#include "drive/velmodrive_settings_form.h"
#include "platform/folders.h"
#include "platform/headless.h"
#include "platform/heap.h"
#include "platform/prompts_qt.h"
#include "platform/session_end.h"
#include "platform/single_instance.h"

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
  platform::use_one_heap_arena();
  const TDriveCommandLine commandLine = ParseDriveCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!commandLine.Error.empty()) {
    std::fprintf(stderr, "%s: %s\n", kApplicationTitle, commandLine.Error.c_str());
    return 2;
  }

  // Without a display the program still runs, with its tray's notifications in the log.
  platform::use_offscreen_without_display();
  PrepareClientDialogs();
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QString::fromLatin1(kApplicationTitle));
  QApplication::setQuitOnLastWindowClosed(false);
  InitializeLogFolder();
  // What the command line held that the program does not take: the start goes on without
  // it (a plain start shows the window, a second start forwards ".Show").
  for (const std::string& ignored : commandLine.Ignored) {
    std::fprintf(stderr, "%s: %s\n", kApplicationTitle, ignored.c_str());
    if (ReadDriveValue("LoggingEnabled") != "0") WriteLog(ignored, "commandline", true);
  }
  InitializeTarvikAPI();
  platform::set_prompts(platform::make_qt_prompts());
  // The sign-in window and the file-password prompt of the client library. Without a
  // screen nobody could answer them: a missing account then fails the sign-in at once and
  // is reported in the log, instead of waiting on a window nobody sees.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) InstallClientDialogs();

  const std::string programFolder = platform::folders::program_dir();
  if (commandLine.Install || commandLine.Uninstall) {
    HandOverToInstaller(commandLine, programFolder);
    return Finish(0);
  }
  if (!CheckDriverInstalled(programFolder)) return Finish(0);

  platform::SingleInstance instance("Velmo.Drive");
  if (instance.already_running()) {
    ForwardToRunningInstance(commandLine);
    return Finish(0);
  }
  if (!instance.owned()) {
    std::fprintf(stderr, "%s: cannot take the single-instance lock %s\n", kApplicationTitle,
                 platform::SingleInstance::path_for("Velmo.Drive").c_str());
    return Finish(1);
  }

  app.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  InitializeDriveSettings();
  InstallDriveWindows();
  int code = 0;
  {
    TVelmoDriveSettingsForm form(!commandLine.Tray);
    platform::set_prompts(platform::make_qt_prompts(form.tiTray));
    // The end of the session (logout's signal, a shutdown) empties the cache first when
    // the user asked for it, while the drives still tell which copies are open.
    platform::on_termination_signal([&form](int) {
      form.EndSession();
      form.mnExitClick();
    });
    platform::ShutdownWatcher shutdown([&form] { form.EndSession(); });
    platform::ResumeWatcher resume([&form] { form.ResumeFromSleep(); });
    code = app.exec();
    platform::on_termination_signal([](int) {});
    platform::set_prompts(platform::make_qt_prompts());
  }
  RemoveClientDialogs();
  return Finish(code);
}
