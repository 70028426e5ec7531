// The real dialog on an X server (Xvfb): its window with the toolbar's glass buttons and
// a listed folder, saved as a picture and checked for its size and content.
#include "platform/tests/process_test_support.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

TEST(DialogScreenshot, TheRealWindowShowsTheToolbarAndTheListing) {
  process_test::VirtualDisplay xvfb("1024x768x24");
  if (!xvfb.installed()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  const QString display = QString::fromStdString(xvfb.display());

  const std::string home = std::getenv("HOME");
  const std::string picture = home + "/dialog.png";
  QProcess helper;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  env.insert("QT_QPA_PLATFORM", "xcb");
  helper.setProcessEnvironment(env);
  helper.setProgram(VELMO_SCREENSHOT_HELPER);
  helper.setArguments({QString::fromStdString(home + "/service"), QString::fromStdString(picture)});
  // A fresh server may refuse the very first clients for a moment: a helper that could
  // not connect starts again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    helper.start();
    ASSERT_TRUE(helper.waitForFinished(60000));
    if (helper.exitCode() == 0) break;
  }
  const QString out = QString::fromLocal8Bit(helper.readAllStandardOutput());
  EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
  xvfb.stop();

  QImage image(QString::fromStdString(picture));
  ASSERT_FALSE(image.isNull());
  EXPECT_GE(image.width(), 764);
  EXPECT_GE(image.height(), 501);
  EXPECT_TRUE(out.endsWith(" 5\n")) << out.toStdString() << " (five items listed)";
  // A real window has many colours: text, icons, the selection, the glass buttons.
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 20u);
}

}  // namespace
