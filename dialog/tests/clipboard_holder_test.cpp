// Share links stay on an X server's clipboard after the program that made them has ended:
// the holder takes the text from its private file and keeps the clipboard until another
// program takes it.
#include "dialog/clipboard_text.h"
#include "client/qxutils.h"
#include "platform/processes.h"
#include "platform/tests/process_test_support.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Checks Condition, sleeping 50 ms between checks, until it holds; a condition already true
// returns at once, and false comes back only once the deadline has passed.
bool Eventually(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + Timeout;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(ClipboardHolder, KeepsTheTextAfterItsMakerAndGoesWhenAnotherProgramTakesTheClipboard) {
  // A private X server keeps the test off the desktop's clipboard; without Xvfb the test is
  // skipped rather than failed.
  process_test::VirtualDisplay xvfb("640x480x24");
  if (!xvfb.installed()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  const QString display = QString::fromStdString(xvfb.display());
  setenv("DISPLAY", xvfb.display().c_str(), 1);  // for the holder we start

  // Runs the reader helper on the test display with xcb forced, waits up to 30 s for it, and
  // returns whatever it printed.
  auto reader = [&](const QStringList& Args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    p.setProcessEnvironment(env);
    p.start(VELMO_CLIPBOARD_READER, Args);
    p.waitForFinished(30000);
    return p.readAllStandardOutput().toStdString();
  };

  const std::string links = "a.pdf - https://cloud.example/s/1\r\nb.pdf - https://cloud.example/s/2\r\n";
  // The variable is unset only while the holder starts, then set to offscreen again right after.
  unsetenv("QT_QPA_PLATFORM");  // the holder picks xcb itself on an X display
  const pid_t holder = StartClipboardHolder(links, VELMO_CLIPBOARD_HOLDER);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ASSERT_GT(holder, 0);
  // By now StartClipboardHolder has returned, so the text must come from the holder process.
  EXPECT_EQ(reader({"read"}), links) << "the text is there although its maker has moved on";
  // rfind with position 0 is a prefix test: any entry whose name starts with "velmo-clipboard-"
  // counts as left over.
  bool leftOver = false;
  for (const auto& e : std::filesystem::directory_iterator(TempFolder()))
    leftOver = leftOver || e.path().filename().string().rfind("velmo-clipboard-", 0) == 0;
  EXPECT_FALSE(leftOver) << "the holder deletes the text's file";
  EXPECT_TRUE(platform::processes::is_running(holder));

  // "take" makes the reader own the clipboard for half a second, which should end the holder
  // within 15 s.
  reader({"take", "something else"});
  EXPECT_TRUE(Eventually([&] { return !platform::processes::is_running(holder); }))
      << "the holder ends once another program owns the clipboard";
  // A holder that outlived the check is ended so it does not run on after the test.
  if (platform::processes::is_running(holder)) platform::processes::end_process(holder, 1s);
  xvfb.stop();
}

TEST(ClipboardHolder, RefusesAFileThatIsNotPrivate) {
  const std::string path = TempFolder() + "velmo-clipboard-open";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("text", f);
  std::fclose(f);
  // Adding read rights for others makes the file not private; the holder must exit with code 1 and
  // still remove the file.
  std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  QProcess p;
  p.start(VELMO_CLIPBOARD_HOLDER, {QString::fromStdString(path)});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
