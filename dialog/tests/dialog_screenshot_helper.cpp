// Shows the real open/save dialog on the display it is given (an X server), listing a
// folder of a local test service, and saves a picture of the window: argument 1 the data
// folder of the service, argument 2 the picture's path. Exit code 0 when it was saved.
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"
#include "client/ui/cloud_list_view.h"
#include "dialog/velmodialog_form.h"
#include "platform/scripted_prompts.h"
#include "testservice/test_service.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QApplication app(argc, argv);
  InitializeTarvikAPI();
  testservice::ServiceOptions options;
  options.data_dir = argv[1];
  testservice::TestService svc(options);
  if (!svc.start()) return 3;
  auto alice = svc.users().add_user("alice", "pw-alice");
  auto& files = svc.files();
  const auto projects = files.create_folder(alice.id, 0, "Projects");
  files.create_folder(alice.id, 0, "Reports 2024");
  files.create_file(alice.id, 0, "Budget.xlsx", std::string(40000, 'x'));
  files.create_file(alice.id, 0, "Letter.docx", std::string(12000, 'x'));
  files.create_file(alice.id, 0, "Notes.txt", "notes");
  files.create_file(alice.id, projects, "Plan.docx", "plan");
  platform::set_prompts(std::make_shared<platform::ScriptedPrompts>());
  tarvik_test::PointAt(svc.address(), "alice", "pw-alice");

  TOpenSaveDialog dialog(ParseDialogCommandLine({}));
  dialog.show();
  QElapsedTimer clock;
  clock.start();
  while (dialog.FirstUse && clock.elapsed() < 30000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  dialog.FolderView->SelectItem(3);
  clock.restart();
  while (clock.elapsed() < 700) QApplication::processEvents(QEventLoop::AllEvents, 20);
  const QPixmap shot = dialog.windowHandle()->screen()->grabWindow(dialog.winId());
  std::printf("%d %d %zu\n", shot.width(), shot.height(), dialog.Folder.Items.size());
  return shot.save(QString::fromLocal8Bit(argv[2])) ? 0 : 4;
}
