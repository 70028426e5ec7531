// Velmo.Drive.Uploader: the upload queue of the drive program.
//
//   Velmo.Drive.Uploader [/tray]
//
// Only the first argument counts: exactly "/tray" starts the program hidden, anything
// else shows its window. One instance runs at a time: a second start without "/tray"
// brings the running window up, with "/tray" it ends silently.
#include "client/drive_messages.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/client_dialogs.h"
#include "client/velmoapps_common.h"
#include "platform/messages.h"
#include "platform/prompts_qt.h"
#include "platform/session_end.h"
#include "platform/single_instance.h"
#include "uploader/velmodrive_uploads_form.h"

#include <QApplication>
#include <QFontDatabase>

#include <exception>
#include <memory>
#include <string>

namespace {

// Routes exceptions that leave an event handler to the window's AppException: logged,
// never shown, and the program goes on.
class TUploaderApplication : public QApplication {
 public:
  using QApplication::QApplication;
  TVelmoDriveUploadsForm* Form = nullptr;

  bool notify(QObject* Receiver, QEvent* Event) override {
    try {
      return QApplication::notify(Receiver, Event);
    } catch (const std::exception& e) {
      if (Form) Form->AppException(e);
    } catch (...) {
      if (Form) Form->AppException(std::runtime_error("Unknown exception"));
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool tray = argc > 1 && std::string(argv[1]) == "/tray";

  PrepareClientDialogs();
  TUploaderApplication app(argc, argv);
  InitializeLogFolder();

  platform::SingleInstance instance(kUploaderMutexName);
  if (!instance.owned()) {
    if (instance.already_running() && !tray) platform::messages::broadcast(RegisterShowMessage(), 0, 0);
    FinalizeLogFolder();
    return 0;
  }

  InitializeTarvikAPI();
  platform::set_prompts(platform::make_qt_prompts());
  InstallClientDialogs();
  QApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  QApplication::setApplicationDisplayName("Velmo Drive Uploader");
  QApplication::setQuitOnLastWindowClosed(false);
  platform::quit_on_termination_signals();

  int rc = 0;
  {
    TVelmoDriveUploadsForm::TOptions options;
    options.StartShown = !tray;
    TVelmoDriveUploadsForm form(options);
    app.Form = &form;
    platform::ResumeWatcher resume([&form] { form.ResumedFromSuspend(); });
    if (!tray) form.ShowUploadsWindow();
    rc = app.exec();
    app.Form = nullptr;
  }

  RemoveClientDialogs();
  platform::set_prompts(nullptr);
  FinalizeLogFolder();
  return rc;
}
