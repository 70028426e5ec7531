// Registration with the desktop, asked back through the desktop's own tools, and the
// removal with its messages.
#include "client/qxutils.h"
#include "edit/edit_registration.h"
#include "edit/edit_startup.h"
#include "platform/scripted_prompts.h"

#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// xdg-mime's answer, in the test's private XDG folders and without a desktop of its own.
std::string xdg_mime(const QStringList& args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("XDG_CURRENT_DESKTOP");
  env.remove("DESKTOP_SESSION");
  env.remove("KDE_FULL_SESSION");
  env.remove("GNOME_DESKTOP_SESSION_ID");
  p.setProcessEnvironment(env);
  p.start("xdg-mime", args);
  if (!p.waitForFinished(30000)) return "<timeout>";
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
}

class EditRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable("xdg-mime").isEmpty()) GTEST_SKIP() << "xdg-utils missing";
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
  }
  void TearDown() override { platform::set_prompts(nullptr); }

  std::vector<std::string> Boxes() {
    std::vector<std::string> texts;
    for (const auto& c : prompts->calls()) texts.push_back(c.text);
    return texts;
  }

  std::shared_ptr<platform::ScriptedPrompts> prompts;
  const std::string root = std::getenv("VELMO_TEST_ROOT");
};

TEST_F(EditRegistration, TheDesktopKnowsTheHandlerUntilItIsRemoved) {
  // Someone else's defaults stay as they are.
  fs::create_directories(fs::path(platform::url_scheme::mimeapps_list_path()).parent_path());
  std::ofstream(platform::url_scheme::mimeapps_list_path())
      << "[Default Applications]\ntext/plain=editor.desktop;\n";
  const std::string program = root + "/apps/Velmo Edit/Velmo.Edit";

  EXPECT_FALSE(IsProtocolRegistered());
  RegisterProtocolHandler(program);
  EXPECT_TRUE(IsProtocolRegistered());
  EXPECT_EQ(xdg_mime({"query", "default", "x-scheme-handler/velmo"}), kEditDesktopId);
  EXPECT_EQ(xdg_mime({"query", "default", kEditFileType}), kEditDesktopId);
  EXPECT_NE(read_file(platform::url_scheme::mimeapps_list_path()).find("text/plain=editor.desktop;\n"),
            std::string::npos);
  // The type database built from the registration knows "*.velmo".
  const std::string link = root + "/open-me.velmo";
  std::ofstream(link) << "velmo:https://host.example/a/1";
  EXPECT_EQ(QMimeDatabase().mimeTypeForFile(QString::fromStdString(link), QMimeDatabase::MatchExtension)
                .name()
                .toStdString(),
            kEditFileType);

  const std::string entry = read_file(platform::url_scheme::desktop_entry_path(kEditDesktopId));
  EXPECT_NE(entry.find("Exec=\"" + program + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/velmo;application/x-velmo;\n"), std::string::npos) << entry;

  // The settings registry keeps the suite's keys; App Paths names the program.
  using platform::Registry;
  EXPECT_EQ(RegReadString(Registry::CurrentUser, kEditAppPathsKey, ""), program);
  EXPECT_EQ(RegReadString(Registry::CurrentUser, "Software\\Classes\\Velmo\\shell\\open\\command", ""),
            "\"" + program + "\" \"%1\"");
  EXPECT_EQ(RegReadString(Registry::CurrentUser, "Software\\Classes\\Velmo", "URL Protocol"), "");
  EXPECT_EQ(RegReadInteger(Registry::CurrentUser,
                           "Software\\Microsoft\\Internet Explorer\\Low Rights\\ElevationPolicy\\"
                           "{8C20BC35-03E9-48A4-9AA3-114B6416F0F4}",
                           "Policy", 0),
            3);

  UnregisterProtocolHandler(Registry::CurrentUser);
  EXPECT_FALSE(IsProtocolRegistered());
  EXPECT_EQ(xdg_mime({"query", "default", "x-scheme-handler/velmo"}), "");
  EXPECT_NE(read_file(platform::url_scheme::mimeapps_list_path()).find("text/plain=editor.desktop;\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(platform::url_scheme::desktop_entry_path(kEditDesktopId)));
  EXPECT_EQ(RegReadString(Registry::CurrentUser, kEditAppPathsKey, ""), "");
}

// Browsers outside the big desktops hand links to xdg-open, whose generic mode splits the
// Exec line on blanks: a program path that needs no quotes must have none.
TEST_F(EditRegistration, XdgOpenWithoutADesktopStartsTheRegisteredProgram) {
  if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "xdg-utils missing";
  if (root.find_first_of(" \"'$%\\") != std::string::npos) GTEST_SKIP() << "the test folder needs quoting";
  const std::string program = root + "/apps/bin/Velmo.Edit";
  const std::string started = root + "/started";
  fs::create_directories(fs::path(program).parent_path());
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << started << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  RegisterProtocolHandler(program);
  const std::string entry = read_file(platform::url_scheme::desktop_entry_path(kEditDesktopId));
  EXPECT_NE(entry.find("Exec=" + program + " %u\n"), std::string::npos) << entry;

  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                           "BROWSER"})
    env.remove(name);
  // A display of some other desktop (xdg-open asks the handlers only where one is); the
  // stand-in program needs none.
  if (!env.contains("DISPLAY") && !env.contains("WAYLAND_DISPLAY")) env.insert("DISPLAY", ":97");
  p.setProcessEnvironment(env);
  p.start("xdg-open", {"velmo:https://host.example/api/17"});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  for (int i = 0; i < 100 && !fs::exists(started); ++i) QThread::msleep(50);
  EXPECT_EQ(read_file(started), "velmo:https://host.example/api/17\n");
  UnregisterProtocolHandler(platform::Registry::CurrentUser);
}

TEST_F(EditRegistration, ProgramPathsThatWouldChangeTheExecLineAreQuoted) {
  const std::string program = root + "/odd $HOME \"x\" 100%/Velmo.Edit";
  RegisterProtocolHandler(program);
  const std::string entry = read_file(platform::url_scheme::desktop_entry_path(kEditDesktopId));
  EXPECT_NE(entry.find("Exec=\"" + root + "/odd \\\\$HOME \\\\\"x\\\\\" 100%%/Velmo.Edit\" %u\n"),
            std::string::npos)
      << entry;
  EXPECT_FALSE(platform::url_scheme::register_handler(EditUrlHandler(root + "/line\nbreak")));
}

TEST_F(EditRegistration, RemovalTellsWhatHappened) {
  TEditCommandLine silent = ParseEditCommandLine({"/uninstall", "/silent"});
  TEditCommandLine loud = ParseEditCommandLine({"/uninstall"});
  TEditStartupValues v;
  v.InstalledFolder = root + "/installed/";
  v.InstalledFile = v.InstalledFolder + "Velmo.Edit";
  v.OwnFile = root + "/download/Velmo.Edit";
  v.OwnFolder = root + "/download/";

  // Not registered: that is all it says, silent or not.
  RunUninstall(silent, v);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"The Velmo Edit application is not registered."});

  // Registered, run from elsewhere with the installed copy present, silent: deleted quietly.
  fs::create_directories(v.InstalledFolder);
  std::ofstream(v.InstalledFile) << "x";
  RegisterProtocolHandler(v.InstalledFile);
  RunUninstall(silent, v);
  EXPECT_FALSE(fs::exists(v.InstalledFile));
  EXPECT_FALSE(IsProtocolRegistered());
  EXPECT_EQ(Boxes().size(), 1u);

  // Run by the installed copy itself: it stays, and the box names its folder.
  std::ofstream(v.InstalledFile) << "x";
  RegisterProtocolHandler(v.InstalledFile);
  TEditStartupValues self = v;
  self.OwnFile = v.InstalledFile;
  self.OwnFolder = v.InstalledFolder;
  self.IsInstalledCopy = true;
  RunUninstall(loud, self);
  EXPECT_TRUE(fs::exists(v.InstalledFile));
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[1], "The Velmo Edit application has been unregistered but can't be deleted.\rYou can "
                        "delete it from " + v.InstalledFolder + ".");

  // A key that keeps a subkey of someone else's cannot go: the user hears of it.
  RegisterProtocolHandler(v.InstalledFile);
  RegWriteString(platform::Registry::CurrentUser, "Software\\Classes\\Velmo\\shell\\edit\\command", "", "x");
  RunUninstall(loud, v);
  EXPECT_TRUE(IsProtocolRegistered());
  EXPECT_EQ(Boxes().back(),
            "The Velmo Edit application could not be unregistered.\r\nYou may retry under Admin or just "
            "uninstall Velmo Tools.");
}

}  // namespace
