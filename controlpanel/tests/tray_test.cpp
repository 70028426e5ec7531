// The control panel's tray icon on a real X display: Xvfb with the trayer system tray and
// the real Velmo.ControlPanel started with "/tray", as its autostart entry starts it.
// Pictures of the screen stay in the test's build folder (controlpanel-tray-*.png).
#include "platform/tests/process_test_support.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using process_test::eventually;

struct Child {
  ~Child() {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished(30000);
    }
  }
  QProcess p;
};

QImage Grab(const QProcessEnvironment& Env, const std::string& Name) {
  const std::string file = std::string(VELMO_PICTURE_DIR) + "/controlpanel-tray-" + Name + ".png";
  QProcess grab;
  grab.setProcessEnvironment(Env);
  grab.start(VELMO_SCREEN_GRAB, {QString::fromStdString(file)});
  if (!grab.waitForFinished(30000) || grab.exitCode() != 0) return {};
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

}  // namespace

TEST(ControlPanelTray, TheIconAppears) {
  for (const char* tool : {"Xvfb", "trayer"})
    if (!fs::exists(std::string("/usr/bin/") + tool)) GTEST_SKIP() << tool << " is missing (scripts/deps.sh installs it)";
  process_test::VirtualDisplay xvfb("640x480x24", {"-br"});
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.remove("DBUS_SESSION_BUS_ADDRESS");  // no bus: the tray is the X one
  env.remove("WAYLAND_DISPLAY");

  const QImage empty = Grab(env, "0-empty");
  ASSERT_FALSE(empty.isNull());
  const QRect trayArea(640 - 128, 0, 128, 32);
  Child trayer;
  trayer.p.setProcessEnvironment(env);
  trayer.p.start("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "128",
                                     "--heighttype", "pixel", "--height", "32", "--SetDockType", "false",
                                     "--transparent", "false", "--tint", "0xffffff"});
  ASSERT_TRUE(trayer.p.waitForStarted(30000));
  QImage withTray;
  ASSERT_TRUE(eventually([&] {
    withTray = Grab(env, "1-trayer");
    return !withTray.isNull() && Changed(empty, withTray, trayArea) > 1000;
  })) << "the tray did not appear";

  Child panel;
  panel.p.setProcessEnvironment(env);
  panel.p.setProcessChannelMode(QProcess::ForwardedChannels);
  panel.p.start(QStringLiteral(VELMO_CONTROL_PANEL), {QStringLiteral("/tray")});
  ASSERT_TRUE(panel.p.waitForStarted(30000));
  QImage withIcon;
  QRect icon;
  EXPECT_TRUE(eventually([&] {
    withIcon = Grab(env, "2-icon");
    return !withIcon.isNull() && Changed(withTray, withIcon, trayArea, &icon) > 100;
  })) << "no icon in the tray";
  EXPECT_LE(icon.width(), 40);
  EXPECT_LE(icon.height(), 40);
  EXPECT_EQ(panel.p.state(), QProcess::Running);
}
