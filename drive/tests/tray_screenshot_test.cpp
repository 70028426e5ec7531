// The tray icon and its menu on a real X display: Xvfb with the trayer system tray, the
// real Velmo.Drive signed in to the test service, pictures of the screen before and after. The pictures stay in the
// build folder (the test's build folder, tray-*.png) for a look.
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using process_test::eventually;

namespace {

constexpr int patience_ms = 30000;

class Child {
 public:
  ~Child() { Stop(); }
  void Stop() {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished(patience_ms);
    }
  }
  QProcess p;
};

std::string Picture(const std::string& Name) { return std::string(VELMO_PICTURE_DIR) + "/" + Name; }

QImage Grab(const QProcessEnvironment& Env, const std::string& Name) {
  QProcess grab;
  grab.setProcessEnvironment(Env);
  grab.setProcessChannelMode(QProcess::ForwardedChannels);
  const std::string file = Picture(Name);
  grab.start(VELMO_SCREEN_GRAB, {QString::fromStdString(file)});
  if (!grab.waitForFinished(patience_ms) || grab.exitCode() != 0) {
    ADD_FAILURE() << "screen grab: " << grab.errorString().toStdString() << " code " << grab.exitCode();
    return {};
  }
  return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
}

// The pixels of Area that differ between A and B, and their bounding box.
int Changed(const QImage& A, const QImage& B, const QRect& Area, QRect* Box = nullptr) {
  int count = 0;
  QRect box;
  for (int y = Area.top(); y <= Area.bottom(); ++y)
    for (int x = Area.left(); x <= Area.right(); ++x)
      if (A.pixel(x, y) != B.pixel(x, y)) {
        ++count;
        box |= QRect(x, y, 1, 1);
      }
  if (Box) *Box = box;
  return count;
}

bool Found(const char* Program) { return fs::exists(std::string("/usr/bin/") + Program); }

}  // namespace

TEST(TrayOnADesktop, TheIconAndItsMenuAppear) {
  for (const char* tool : {"Xvfb", "trayer", "xdotool"})
    if (!Found(tool)) GTEST_SKIP() << tool << " is missing (scripts/deps.sh installs it)";

  process_test::VirtualDisplay xvfb("640x480x24", {"-br"});
  ASSERT_TRUE(xvfb.installed());
  const std::string display = xvfb.display();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(display));
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.remove("DBUS_SESSION_BUS_ADDRESS");  // no bus: the tray is the X one
  env.remove("WAYLAND_DISPLAY");

  const QImage empty = Grab(env, "tray-0-empty.png");
  ASSERT_FALSE(empty.isNull());
  const QRect trayArea(640 - 128, 0, 128, 32);

  Child trayer;
  trayer.p.setProcessEnvironment(env);
  trayer.p.start("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "128",
                                     "--heighttype", "pixel", "--height", "32", "--SetDockType", "false",
                                     "--transparent", "false", "--tint", "0xffffff"});
  ASSERT_TRUE(trayer.p.waitForStarted(patience_ms));
  QImage withTray;
  ASSERT_TRUE(eventually([&] {
    withTray = Grab(env, "tray-1-trayer.png");
    return !withTray.isNull() && Changed(empty, withTray, trayArea) > 1000;
  })) << "the tray did not appear";

  // The program signs in at start: with a stored account it mounts its drive instead of
  // asking for one in the sign-in window.
  testservice::ServiceOptions options;
  options.data_dir = process_test::test_root() + "/service";
  testservice::TestService svc(options);
  std::string error;
  ASSERT_TRUE(svc.start(&error)) << error;
  svc.users().add_user("alice", "pw-alice");
  tarvik_test::SaveAccount(svc.address(), "alice", "pw-alice");

  const std::string folder = process_test::test_root() + "/desktop";
  fs::create_directories(folder);
  const std::string program = folder + "/Velmo.Drive";
  fs::copy_file(VELMO_DRIVE_PROGRAM, program, fs::copy_options::overwrite_existing);
  ::chmod(program.c_str(), 0755);
  Child drive;
  drive.p.setProcessEnvironment(env);
  drive.p.setProcessChannelMode(QProcess::ForwardedChannels);
  drive.p.start(QString::fromStdString(program), {"/tray"});
  ASSERT_TRUE(drive.p.waitForStarted(patience_ms));

  QImage withIcon;
  QRect icon;
  ASSERT_TRUE(eventually([&] {
    withIcon = Grab(env, "tray-2-icon.png");
    return !withIcon.isNull() && Changed(withTray, withIcon, trayArea, &icon) > 100;
  })) << "no icon in the tray";
  EXPECT_LE(icon.width(), 40);
  EXPECT_LE(icon.height(), 40);

  // A right click on the icon opens the menu below the tray.
  QProcess click;
  click.setProcessEnvironment(env);
  click.start("/usr/bin/xdotool", {"mousemove", QString::number(icon.center().x()), QString::number(icon.center().y()),
                                   "click", "3"});
  ASSERT_TRUE(click.waitForFinished(patience_ms));
  QImage withMenu;
  QRect menu;
  const QRect below(0, 40, 640, 440);
  ASSERT_TRUE(eventually([&] {
    withMenu = Grab(env, "tray-3-menu.png");
    return !withMenu.isNull() && Changed(withIcon, withMenu, below, &menu) > 5000;
  })) << "no menu after the click";
  // The menu has its seventeen items and five separators: it is tall and narrower than the screen.
  EXPECT_GT(menu.height(), 200);
  EXPECT_LT(menu.width(), 400);
  EXPECT_EQ(drive.p.state(), QProcess::Running);
}
