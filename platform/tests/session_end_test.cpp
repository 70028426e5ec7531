// logind's shutdown and sleep signals reach the watchers: a private bus of the test's own
// stands in for the system bus, and a connection that owns logind's name sends them.
#include "platform/session_end.h"
#include "platform/tests/process_test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(SessionEnd, LogindsShutdownAndResumeSignalsReachTheirWatchers) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  QProcess daemon;
  daemon.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address"});
  ASSERT_TRUE(daemon.waitForStarted());
  struct End {
    QProcess& p;
    ~End() {
      p.kill();
      p.waitForFinished();
    }
  } end{daemon};
  QByteArray address;
  ASSERT_TRUE(process_test::eventually([&] {
    daemon.waitForReadyRead(50);
    address += daemon.readAllStandardOutput();
    return address.contains('\n');
  }));
  address = address.trimmed();
  // The watchers' system bus is this one (read when the process first asks for it).
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.constData(), 1);

  auto logind = QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("logind"));
  ASSERT_TRUE(logind.isConnected());
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

  int shutdowns = 0, resumes = 0;
  platform::ShutdownWatcher shutdown([&] { ++shutdowns; });
  platform::ResumeWatcher resume([&] { ++resumes; });
  ASSERT_TRUE(shutdown.available());
  ASSERT_TRUE(resume.available());

  auto send = [&](const char* member, bool value) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                             QString::fromLatin1(member));
    signal << value;
    ASSERT_TRUE(logind.send(signal));
  };
  struct Case {
    const char* signal;
    bool value;
    int shutdowns, resumes;  // the counts after it
  } cases[] = {
      {"PrepareForSleep", true, 0, 0},      // going to sleep: nothing yet
      {"PrepareForSleep", false, 0, 1},     // woken up
      {"PrepareForShutdown", false, 0, 1},  // a shutdown called off
      {"PrepareForShutdown", true, 1, 1},   // the shutdown starts
  };
  int markers = 0;
  for (const auto& c : cases) {
    send(c.signal, c.value);
    // A wake-up after it: once that is heard, the signal before it was too.
    send("PrepareForSleep", false);
    ++markers;
    EXPECT_TRUE(process_test::eventually([&] { return resumes == c.resumes + markers; }))
        << c.signal << " " << c.value;
    EXPECT_EQ(shutdowns, c.shutdowns) << c.signal << " " << c.value;
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
}

}  // namespace
