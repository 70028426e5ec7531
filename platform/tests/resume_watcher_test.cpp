// logind's sleep signal reaches the resume watcher: a private bus stands in for the system
// bus, and a connection of the test owns logind's name and sends PrepareForSleep.
#include "platform/session_end.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <string>
#include <vector>

namespace {

bool wait_until(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(ResumeWatcher, TellsOfSleepAndResumeFromLogindsSignal) {
  const QString daemon_program = QStandardPaths::findExecutable("dbus-daemon");
  if (daemon_program.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
  QProcess daemon;
  daemon.start(daemon_program, {"--session", "--nofork", "--nopidfile", "--print-address"});
  ASSERT_TRUE(daemon.waitForStarted());
  ASSERT_TRUE(wait_until([&] { return daemon.canReadLine() || daemon.waitForReadyRead(50); }));
  const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
  ASSERT_FALSE(address.isEmpty());
  // Read by the system-bus connection when it is first made (below, by the watcher).
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());

  {
    QDBusConnection login1 = QDBusConnection::connectToBus(address, "fake-login1");
    ASSERT_TRUE(login1.isConnected());
    ASSERT_TRUE(login1.registerService("org.freedesktop.login1"));

    std::vector<std::string> events;
    platform::ResumeWatcher watcher([&] { events.push_back("resume"); }, nullptr,
                                    [&] { events.push_back("suspend"); });
    ASSERT_TRUE(watcher.available());
    for (const bool sleeping : {true, false}) {
      QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                       "PrepareForSleep");
      signal << sleeping;
      ASSERT_TRUE(login1.send(signal));
      EXPECT_TRUE(wait_until([&] { return events.size() == (sleeping ? 1u : 2u); }));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"suspend", "resume"}));
  }
  QDBusConnection::disconnectFromBus("fake-login1");
  daemon.kill();
  daemon.waitForFinished();
}

}  // namespace
