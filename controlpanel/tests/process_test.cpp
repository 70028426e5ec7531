// The real Velmo.ControlPanel: its autostart entry, single instance, and the hand-over of a
// second start (the page travels in the ".Show" message; "/tray" sends nothing).
#include "controlpanel/control_panel.h"
#include "controlpanel/tool_launcher.h"
#include "platform/autostart.h"
#include "platform/messages.h"
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <thread>

namespace {

struct Heard {
  platform::messages::WParam w;
  platform::messages::LParam l;
};

void Pump(std::chrono::milliseconds For) {
  const auto end = std::chrono::steady_clock::now() + For;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int RunSecond(const QStringList& Args) {
  QProcess p;
  p.start(QStringLiteral(VELMO_CONTROL_PANEL), Args);
  if (!p.waitForStarted(10000)) return -1;
  // Pump while it runs: its broadcast reaches our window only when we listen. A start
  // that failed, or a second start that never ends, fails the test instead of hanging it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p.state() != QProcess::NotRunning && !p.waitForFinished(20) && std::chrono::steady_clock::now() < end)
    QCoreApplication::processEvents();
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(5000);
    return -1;
  }
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

TEST(ControlPanelProcess, SecondStartHandsOverItsPage) {
  platform::messages::Window listener;
  const unsigned show = platform::messages::register_message("Velmo.ControlPanel.Show");
  std::vector<Heard> heard;
  listener.on_message([&](unsigned m, platform::messages::WParam w, platform::messages::LParam l) {
    if (m == show) heard.push_back({w, l});
  });

  QProcess first;
  first.start(QStringLiteral(VELMO_CONTROL_PANEL), {QStringLiteral("/tray")});
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_NE(platform::processes::wait_for_window(kControlPanelWindowClass, std::chrono::seconds(20),
                                                 static_cast<pid_t>(first.processId())),
            0u);
  EXPECT_EQ(platform::autostart::read_command(kControlPanelAutostart).value_or(""),
            TrayCommand(VELMO_CONTROL_PANEL));

  EXPECT_EQ(RunSecond({QStringLiteral("/tab3")}), 0);
  Pump(std::chrono::milliseconds(300));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].w, 0u);
  EXPECT_EQ(heard[0].l, 3);

  EXPECT_EQ(RunSecond({QStringLiteral("/TAB1")}), 0);
  Pump(std::chrono::milliseconds(300));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].l, 0);

  EXPECT_EQ(RunSecond({QStringLiteral("-Tray")}), 0);
  Pump(std::chrono::milliseconds(300));
  EXPECT_EQ(heard.size(), 2u);  // "/tray": nothing is sent

  EXPECT_EQ(first.state(), QProcess::Running);  // the first one stays
  first.terminate();
  EXPECT_TRUE(first.waitForFinished(10000));
}
