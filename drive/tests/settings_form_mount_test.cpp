// The settings window with real drives: at start it signs in to the test service and
// mounts the drives of the defaults file below its mount root, shows the state in its
// controls, reports a drive that cannot mount as a balloon, and "Stop Drive" / "Start
// Drive" unmount and mount them again; closing the window unmounts them.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/defaults_file_writer.h"
#include "client/tests/tarvik_test_support.h"
#include "client/ui/about_form.h"
#include "drive/drive_settings.h"
#include "drive/velmodrive_settings_form.h"
#include "platform/scripted_prompts.h"
#include "drive/tests/mount_test_support.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using process_test::lines_of;

namespace {

using drive_test::IsMounted;

std::set<std::string> Names(const std::string& Folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(SettingsFormMounting, TheWindowMountsItsDrivesAndStopsAndStartsThem) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root (a tmpfs) and /dev/fuse";
  const std::string root = process_test::test_root();
  testservice::ServiceOptions options;
  options.data_dir = root + "/service";
  testservice::TestService svc(options);
  std::string error;
  ASSERT_TRUE(svc.start(&error)) << error;
  const auto alice = svc.users().add_user("alice", "pw-alice");
  const std::int64_t team = svc.files().create_folder(alice.id, 0, "Team");
  svc.files().create_file(alice.id, team, "Roster.txt", "Anna\nBen\n");

  tarvik_test::SaveAccount(svc.address(), "alice", "pw-alice");
  WriteDriveValue("MountRoot", root + "/drives");
  // Two drives: T: shows the folder Team; U: cannot mount, its folder is taken.
  LockSession()->DefaultsFileName = root + "/Velmo.Default.ini";
  std::ofstream(LockSession()->DefaultsFileName, std::ios::binary) << tarvik_test::EncryptDefaultsFile(
      "[VelmoDrive]\r\nT:=Team|Team\r\nU:=Everything|\r\n", tarvik_test::kBuiltInDefaultsPassphrase);
  const std::string t = root + "/drives/T", u = root + "/drives/U";
  fs::create_directories(u);
  ASSERT_EQ(::mount("tmpfs", u.c_str(), "tmpfs", 0, "size=1m"), 0);
  struct CleanUp {
    std::string t, u;
    ~CleanUp() {
      if (IsMounted(t)) ::umount2(t.c_str(), MNT_DETACH);
      ::umount2(u.c_str(), MNT_DETACH);
    }
  } cleanUp{t, u};

  auto prompts = std::make_shared<platform::ScriptedPrompts>();
  platform::set_prompts(prompts);
  InitializeDriveSettings();
  {
    TVelmoDriveSettingsForm f(false);
    int terminated = 0;
    f.OnTerminate = [&terminated] { ++terminated; };
    QApplication::processEvents();  // the start-up step: sign in and mount
    ASSERT_EQ(f.Drives.size(), 2u);
    EXPECT_TRUE(f.Drives[0]->IsMounted());
    EXPECT_FALSE(f.Drives[1]->IsMounted());
    EXPECT_TRUE(f.HaveMountedDrives());
    EXPECT_TRUE(IsMounted(t));
    EXPECT_EQ(Names(t), (std::set<std::string>{"Roster.txt"}));
    EXPECT_EQ(f.TrayImageIndex(), 0);
    EXPECT_EQ(f.mnStartStop->text(), "Stop Drive");
    EXPECT_TRUE(f.mnStartStop->isEnabled());
    EXPECT_TRUE(f.lbSigned->text().startsWith("Signed in")) << f.lbSigned->text().toStdString();
    // The drive's notification reached the window's balloon, with its click action.
    QApplication::processEvents();
    bool told = false;
    for (const auto& call : prompts->calls())
      told = told || call.text == "Could not mount U. The drive already exists.\r\nClick here to review settings.";
    EXPECT_TRUE(told);
    EXPECT_EQ(f.BalloonClickAction(), TVelmoDriveSettingsForm::TBalloonClick::ErrorClick);

    f.mnStartStopClick();  // Stop Drive
    EXPECT_FALSE(f.Drives[0]->IsMounted());
    EXPECT_FALSE(IsMounted(t));
    EXPECT_TRUE(f.Stopped);
    EXPECT_EQ(f.mnStartStop->text(), "Start Drive");
    EXPECT_EQ(f.TrayImageIndex(), 1);
    // With the drives stopped, Cancel still only hides the settings.
    f.ShowSettings();
    f.btCancel->click();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(terminated, 0);

    f.mnStartStopClick();  // Start Drive
    EXPECT_TRUE(f.Drives[0]->IsMounted());
    EXPECT_EQ(Names(t), (std::set<std::string>{"Roster.txt"}));
    EXPECT_FALSE(f.Stopped);
    EXPECT_FALSE(DrivesStopping);

    // About shows the shared about box, modeless and owned by the window.
    f.mnAboutClick();
    TAboutForm* about = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* a = dynamic_cast<TAboutForm*>(w); a && a->isVisible()) about = a;
    ASSERT_NE(about, nullptr);
    EXPECT_FALSE(about->isModal());
    EXPECT_EQ(about->parentWidget(), &f);
  }
  // The window's end unmounted the drive.
  EXPECT_FALSE(IsMounted(t));
  platform::set_prompts(nullptr);
  DrivesStopping = false;
}
