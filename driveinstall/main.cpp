// Velmo.Drive.Install: installs ("install", the default) or removes ("uninstall") the
// file-system driver and ends. It runs with the caller's rights and restarts itself
// elevated when the kit refuses it for lack of them.
#include "driveinstall/drive_install.h"
#include "driveinstall/installer_prompts.h"
#include "platform/executable_path.h"
#include "platform/headless.h"
#include "platform/prompts_qt.h"

#include <QApplication>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Without a display (an elevated run gets a clean environment) the outcome still
  // reaches standard error.
  platform::use_offscreen_without_display();
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QString::fromLatin1(kDefaultInstallerCaption));
  const bool boxes = QApplication::platformName() != QLatin1String("offscreen");
  platform::set_prompts(MakeInstallerPrompts(boxes ? platform::make_qt_prompts() : nullptr));

  TFsKitDriverKit kit;
  const int code = RunDriveInstall(std::vector<std::string>(argv + 1, argv + argc),
                                   platform::executable_path(), kit);
  platform::set_prompts(nullptr);
  return code;
}
