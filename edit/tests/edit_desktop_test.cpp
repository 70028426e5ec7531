// Velmo.Edit on a desktop, as a user meets it: Xvfb with the openbox window manager (and
// the trayer system tray where the tray counts), the real program signed in to the test
// service. Its questions and its sign-in window stand above the transfer window that asks
// them and have the focus; Return on the newer-local question keeps the local edits; the
// tray shows the program's icon; Retry works on its first click; a server the user
// switches to is stored only once a sign-in there has worked; an empty link is answered.
// Screen pictures stay in the test's build folder (edit-*.png) for a look.
#include "client/aes.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/service_test_fixture.h"
#include "edit/edit_account.h"
#include "platform/folders.h"
#include "platform/tests/process_test_support.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using process_test::eventually;

bool Found(const char* Program) { return fs::exists(std::string("/usr/bin/") + Program); }

// A program of the test's own, ended with the test.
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

class EditDesktop : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "trayer", "xdotool", "xprop", "xwininfo"})
      if (!Found(tool)) GTEST_SKIP() << tool << " is missing (scripts/deps.sh installs it)";
    display = std::make_unique<process_test::VirtualDisplay>("1024x768x24", std::vector<std::string>{"-br"});
    ASSERT_FALSE(display->display().empty()) << "Xvfb did not start";
    env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display->display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // no bus: the tray is the X one
    env.remove("WAYLAND_DISPLAY");
    // The window manager, ready once it names itself on the root window.
    wm.p.setProcessEnvironment(env);
    wm.p.start("/usr/bin/openbox", {});
    ASSERT_TRUE(wm.p.waitForStarted(30000));
    ASSERT_TRUE(eventually([&] { return X({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; }));

    testservice::ServiceOptions options;
    options.base_path = "/tarvik";
    StartService(options);
    ASSERT_FALSE(HasFatalFailure());
    tarvik_test::SaveAccount(svc->address(), "alice", "pw-alice");
    docs = svc->files().create_folder(alice.id, 0, "Docs");
    installed = platform::folders::local_app_data() + "/Velmo Edit/Velmo.Edit";
    fs::create_directories(fs::path(installed).parent_path());
    fs::copy_file(VELMO_EDIT_EXE, installed, fs::copy_options::overwrite_existing);
  }

  void TearDown() override {
    programs.clear();
    tarvik_test::ServiceTest::TearDown();
  }

  // Starts the installed Velmo.Edit on the display; it finds no desktop tools, so nothing
  // is opened for real.
  QProcess& Edit(const std::vector<std::string>& Arguments) {
    auto& child = *programs.emplace_back(std::make_unique<Child>());
    QProcessEnvironment e = env;
    e.insert("PATH", QString::fromStdString(process_test::test_root() + "/no-tools"));
    child.p.setProcessEnvironment(e);
    child.p.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList args;
    for (const auto& a : Arguments) args << QString::fromStdString(a);
    child.p.start(QString::fromStdString(installed), args);
    EXPECT_TRUE(child.p.waitForStarted(30000));
    return child.p;
  }

  // The output of an X tool run on the display.
  std::string X(const QStringList& Command) {
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(Command.front(), Command.mid(1));
    if (!tool.waitForFinished(30000)) return {};
    return tool.readAllStandardOutput().toStdString();
  }
  static std::vector<unsigned long> Ids(const std::string& Text) {
    std::vector<unsigned long> ids;
    for (size_t at = Text.find("0x"); at != std::string::npos; at = Text.find("0x", at + 2))
      ids.push_back(std::stoul(Text.substr(at), nullptr, 16));
    return ids;
  }
  // The managed windows, bottom first, and the one with the focus.
  std::vector<unsigned long> Stacking() { return Ids(X({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"})); }
  unsigned long Active() {
    const auto ids = Ids(X({"xprop", "-root", "_NET_ACTIVE_WINDOW"}));
    return ids.empty() ? 0 : ids.front();
  }
  std::string Name(unsigned long Window) {
    std::string name = X({"xdotool", "getwindowname", QString::number(Window)});
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
  }
  // The topmost managed window named Name; 0 when none is shown.
  unsigned long Window(const std::string& WindowName) {
    const auto stack = Stacking();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      if (Name(*it) == WindowName) return *it;
    return 0;
  }
  // Whether Question has the focus and lies above Below.
  bool OnTopWithFocus(unsigned long Question, unsigned long Below) {
    const auto stack = Stacking();
    const auto q = std::find(stack.begin(), stack.end(), Question);
    const auto b = std::find(stack.begin(), stack.end(), Below);
    return q != stack.end() && b != stack.end() && q > b && Active() == Question;
  }
  void Key(const char* Keys) { X({"xdotool", "key", Keys}); }
  QRect Geometry(unsigned long Window) {
    const std::string info = X({"xwininfo", "-id", QString::number(Window)});
    auto value = [&](const std::string& label) {
      const size_t at = info.find(label);
      return at == std::string::npos ? -1 : std::stoi(info.substr(at + label.size()));
    };
    return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
  }
  QImage Grab(const std::string& Name) {
    const std::string file = std::string(VELMO_PICTURE_DIR) + "/edit-" + Name + ".png";
    QProcess grab;
    grab.setProcessEnvironment(env);
    grab.start(VELMO_SCREEN_GRAB, {QString::fromStdString(file)});
    if (!grab.waitForFinished(30000) || grab.exitCode() != 0) return {};
    return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
  }
  static int Changed(const QImage& A, const QImage& B, const QRect& Area, QRect* Box = nullptr) {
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

  std::string Link(const testservice::TestService& s, int64_t Id, const std::string& User = {}) {
    return "velmo:" + s.address() + "/" + std::to_string(Id) + (User.empty() ? "" : "," + Base64EncodeText(User) + ",") +
           ".velmo";
  }
  std::string Content(int64_t Id) { return process_test::read_file(svc->files().content_path(Id)); }
  std::string StoredAddress() { return RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIHost"); }

  std::unique_ptr<process_test::VirtualDisplay> display;
  QProcessEnvironment env;
  Child wm;
  std::vector<std::unique_ptr<Child>> programs;
  std::string installed;
  int64_t docs = 0;
};

// A local copy newer than the server's file, saved while no watch kept it (here one of
// the working folder's former layout, which the stored account takes over): the question
// opens above the "Opening" window with the focus, and Return keeps the local edits, which
// then go up.
TEST_F(EditDesktop, TheNewerLocalQuestionIsSeenAndReturnKeepsTheLocalEdits) {
  const int64_t id = svc->files().create_file(alice.id, docs, "report.txt", "the server's", "2024-01-02 03:04:05");
  const std::string earlier = TempFolder() + "Velmo Edit/Docs/report.txt";
  const std::string local = TempFolder() + "Velmo Edit/" + AccountFolderName(svc->address(), "alice") + "/Docs/report.txt";
  fs::create_directories(fs::path(earlier).parent_path());
  std::ofstream(earlier) << "my edit, never uploaded";

  Edit({Link(*svc, id)});
  unsigned long question = 0, opening = 0;
  ASSERT_TRUE(eventually([&] {
    question = Window("Velmo Edit");
    opening = Window("Opening - Velmo Edit");
    return question && opening;
  })) << "no question over the transfer window";
  EXPECT_TRUE(eventually([&] { return OnTopWithFocus(question, opening); }))
      << "the question is hidden or has no focus";
  Grab("newer-local-question");
  Key("Return");
  EXPECT_TRUE(eventually([&] { return Content(id) == "my edit, never uploaded"; })) << Content(id);
  EXPECT_EQ(process_test::read_file(local), "my edit, never uploaded");
  EXPECT_FALSE(fs::exists(earlier)) << "the copy moved to its account's folder";
}

// The sign-in window that asks for another user's password, during a transfer: above the
// transfer window, with the focus.
TEST_F(EditDesktop, TheSignInWindowForAnotherUserIsSeen) {
  const auto bob = svc->users().add_user("bob", "pw-bob");
  const int64_t bobs = svc->files().create_file(bob.id, 0, "bobs.txt", "bob's words", "2024-01-02 03:04:05");
  Edit({Link(*svc, bobs, "bob")});
  unsigned long question = 0;
  ASSERT_TRUE(eventually([&] { return (question = Window("Velmo Edit")) != 0; }));
  ASSERT_TRUE(eventually([&] { return Active() == question; }));
  Key("y");  // sign in as bob for this file
  unsigned long signIn = 0, opening = 0;
  ASSERT_TRUE(eventually([&] {
    signIn = Window("Sign In - Velmo Edit");
    opening = Window("Opening - Velmo Edit");
    return signIn && opening;
  })) << "no sign-in window over the transfer window";
  EXPECT_TRUE(eventually([&] { return OnTopWithFocus(signIn, opening); }))
      << "the sign-in window is hidden or has no focus";
  Grab("sign-in-window");
  Key("Escape");
}

// A failed look-up leaves the window with its reason and Retry; the first click on Retry
// asks the server again. The link comes from a browser that has the focus, so that click
// is also the one that first activates the window, which used to swallow it.
TEST_F(EditDesktop, RetryWorksOnItsFirstClick) {
  Child browser;
  browser.p.setProcessEnvironment(env);
  browser.p.start(VELMO_TEST_WINDOW, {});
  ASSERT_TRUE(browser.p.waitForStarted(30000));
  unsigned long focused = 0;
  ASSERT_TRUE(eventually([&] { return (focused = Window("Browser")) != 0 && Active() == focused; }));

  Edit({"velmo:" + svc->address() + "/99999"});
  unsigned long opening = 0;
  ASSERT_TRUE(eventually([&] { return (opening = Window("Opening - Velmo Edit")) != 0; }));
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("getFileFullInfo").size() == 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the step ends; Retry shows
  ASSERT_EQ(Active(), focused) << "the transfer window took the focus from the browser";
  Grab("retry");
  // Retry stands left of Cancel at the bottom right of the window (494 x 171); pressed as
  // a hand presses it, for a moment.
  const QRect window = Geometry(opening);
  ASSERT_EQ(window.size(), QSize(494, 171));
  X({"xdotool", "mousemove", QString::number(window.right() - 137), QString::number(window.bottom() - 22),
     "mousedown", "1", "sleep", "0.2", "mouseup", "1"});
  EXPECT_TRUE(eventually([&] { return svc->log().entries_for("getFileFullInfo").size() == 2; }))
      << "the first click on Retry did nothing";
}

// The tray shows the program's icon.
TEST_F(EditDesktop, TheTrayShowsTheIcon) {
  const QImage empty = Grab("tray-0-empty");
  ASSERT_FALSE(empty.isNull());
  const QRect trayArea(1024 - 128, 0, 128, 32);
  Child trayer;
  trayer.p.setProcessEnvironment(env);
  trayer.p.start("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "128",
                                     "--heighttype", "pixel", "--height", "32", "--SetDockType", "false",
                                     "--transparent", "false", "--tint", "0xffffff"});
  ASSERT_TRUE(trayer.p.waitForStarted(30000));
  QImage withTray;
  ASSERT_TRUE(eventually([&] {
    withTray = Grab("tray-1-trayer");
    return !withTray.isNull() && Changed(empty, withTray, trayArea) > 1000;
  })) << "the tray did not appear";

  Edit({});
  QImage withIcon;
  QRect icon;
  EXPECT_TRUE(eventually([&] {
    withIcon = Grab("tray-2-icon");
    return !withIcon.isNull() && Changed(withTray, withIcon, trayArea, &icon) > 100;
  })) << "no icon in the tray";
  EXPECT_LE(icon.width(), 40);
  EXPECT_LE(icon.height(), 40);
}

// Yes to a link on another server: the address is stored once a sign-in there has worked,
// never before.
TEST_F(EditDesktop, AServerIsStoredOnlyOnceASignInThereWorked) {
  const std::string configured = StoredAddress();
  ASSERT_EQ(configured, svc->address());
  // A service that knows no alice: the sign-in fails.
  testservice::ServiceOptions options;
  options.base_path = "/other";
  options.data_dir = tarvik_test::TestDir("stranger");
  testservice::TestService stranger(options);
  ASSERT_TRUE(stranger.start());
  const auto mallory = stranger.users().add_user("mallory", "pw-mallory");
  const int64_t theirs = stranger.files().create_file(mallory.id, 0, "theirs.txt", "t");

  Edit({Link(stranger, theirs)});
  unsigned long question = 0;
  ASSERT_TRUE(eventually([&] { return (question = Window("Velmo Edit")) != 0 && Active() == question; }));
  Key("y");  // sign in there and make it my server
  ASSERT_TRUE(eventually([&] { return !stranger.log().entries_for("getToken").empty(); }));
  // The failed sign-in asks whether to retry: by then nothing may have been stored.
  ASSERT_TRUE(eventually([&] {
    const unsigned long box = Window("Velmo Edit");
    return box != 0 && box != question;
  }));
  EXPECT_EQ(StoredAddress(), configured);
  Key("Escape");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(StoredAddress(), configured);

  // A server where the stored account signs in: kept as the server once it has.
  options.base_path = "/moved";
  options.data_dir = tarvik_test::TestDir("moved");
  testservice::TestService moved(options);
  ASSERT_TRUE(moved.start());
  const auto there = moved.users().add_user("alice", "pw-alice");
  const int64_t file = moved.files().create_file(there.id, 0, "moved.txt", "moved", "2024-01-02 03:04:05");
  Edit({Link(moved, file)});
  unsigned long second = 0;
  ASSERT_TRUE(eventually([&] {
    second = Window("Velmo Edit");
    return second != 0 && Active() == second;
  }));
  Key("y");
  EXPECT_TRUE(eventually([&] { return moved.files().item(file)->locker == there.id; }));
  EXPECT_EQ(StoredAddress(), moved.address());
}

// An empty link, and the bare prefix forwarded by a second start, are answered.
TEST_F(EditDesktop, AnEmptyLinkIsAnswered) {
  Edit({""});
  unsigned long box = 0;
  EXPECT_TRUE(eventually([&] { return (box = Window("Velmo Edit")) != 0; })) << "no answer to an empty link";
  Grab("empty-link");
  Key("Return");
  EXPECT_TRUE(eventually([&] { return Window("Velmo Edit") == 0; }));
  QProcess& second = Edit({"velmo:"});
  EXPECT_TRUE(second.waitForFinished(30000));
  EXPECT_TRUE(eventually([&] { return Window("Velmo Edit") != 0; })) << "no answer to a bare prefix";
  EXPECT_TRUE(svc->log().entries().empty());
}

}  // namespace
