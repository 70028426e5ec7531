// The control panel's window on the offscreen platform: the field rules, what "OK" writes
// and broadcasts, the tray menu's tools, the sync monitor's autostart and the show request.
#include "client/aes.h"
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api_settings.h"
#include "controlpanel/control_panel.h"
#include "controlpanel/tool_launcher.h"
#include "client/ui/tests/accelerator_marks.h"
#include "client/ui/tests/ui_test_support.h"
#include "platform/autostart.h"
#include "platform/generic_credentials.h"
#include "platform/messages.h"
#include "platform/network_drives.h"
#include "platform/processes.h"
#include "platform/prompts.h"
#include "platform/tests/clean_settings_hive.h"
#include "platform/scripted_prompts.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <csignal>

namespace fs = std::filesystem;

namespace {

// Reg reads a named string from the Tarvik key of the current user, and SetReg writes one there
// before Make so the form loads it.
std::string Reg(const char* Name) { return RegReadString(platform::Registry::CurrentUser, kTarvikKey, Name); }
void SetReg(const char* Name, const std::string& Value) {
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, Name, Value);
}

// A tool that writes its folder and arguments into <name>.ran beside it.
void MakeTool(const fs::path& Folder, const std::string& Name) {
  const fs::path file = Folder / Name;
  // The script writes $PWD and its arguments, so a test sees both the working folder the launcher
  // chose and the parameters it passed.
  std::ofstream(file) << "#!/bin/sh\necho \"$PWD $*\" > \"" << (Folder / (Name + ".ran")).string() << "\"\n";
  // owner_all includes the execute bit; without it the script could not be started as a tool.
  fs::permissions(file, fs::perms::owner_all);
}

std::string WaitForFile(const fs::path& File) {
  // Polls 200 times at 25 ms, about five seconds, and returns the first line once the tool has
  // written it, or an empty string on timeout.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(File);
    std::string line;
    if (std::getline(in, line)) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return {};
}

// Type only sets the text, so only the rules that react to text changes run; Leave also emits
// editingFinished, which runs the rules that apply when a field is left.
void Type(QLineEdit* Edit, const char* Text) {
  Edit->setText(QString::fromLatin1(Text));
}

void Leave(QLineEdit* Edit, const char* Text) {
  Edit->setText(QString::fromLatin1(Text));
  emit Edit->editingFinished();
}

class ControlPanelForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from an empty user hive and its own numbered program folder, so stored
    // values and tools from one test never reach the next.
    platform_test::ClearUserHive();
    folder = fs::path(std::getenv("VELMO_TEST_ROOT")) / ("programs-" + std::to_string(++counter));
    fs::create_directories(folder);
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
    InitializeTarvikAPI();
    // WebDAV is shown by default, so the DAV tab and menu are visible unless a test turns this
    // off.
    LockSession()->ShowVelmoDAV = true;
  }
  void TearDown() override {
    form.reset();
    platform::set_prompts(nullptr);
  }
  TVelmoControlPanelForm& Make() {
    TVelmoControlPanelForm::TOptions options;
    options.ProgramFolder = folder.string();
    options.ShowAtStart = false;
    // With no drive restore at start, no remembered mapping is reconnected while the form is being
    // tested.
    options.RestoreDrives = false;
    form = std::make_unique<TVelmoControlPanelForm>(options);
    // Lets the work queued at construction run before the test looks at the fields.
    QApplication::processEvents();  // the start-up work
    return *form;
  }

  static inline int counter = 0;
  fs::path folder;
  std::shared_ptr<platform::ScriptedPrompts> prompts;
  std::unique_ptr<TVelmoControlPanelForm> form;
};

}  // namespace

TEST_F(ControlPanelForm, FieldRules) {
  MakeTool(folder, "Velmo.Drive");
  auto& f = Make();
  // Transfers: 0 becomes 1.
  Type(f.edTransfers, "0");
  // Typing 0 into the transfers field is corrected right away to the minimum of 1.
  EXPECT_EQ(f.edTransfers->text(), "1");
  Type(f.edTransfers, "7");
  EXPECT_EQ(f.edTransfers->text(), "7");

  // The two limits' "00" rule: the upload box goes off, the download box stays on.
  f.ckLimitUpload->setChecked(true);
  // The two limits treat "00" differently: it switches the upload limit off and disables its
  // field, but the download limit stays on until it reads a plain "0".
  f.ckLimitDownload->setChecked(true);
  EXPECT_TRUE(f.edLimitUpload->isEnabled());
  Type(f.edLimitUpload, "00");
  EXPECT_FALSE(f.ckLimitUpload->isChecked());
  EXPECT_FALSE(f.edLimitUpload->isEnabled());
  Type(f.edLimitDownload, "00");
  EXPECT_TRUE(f.ckLimitDownload->isChecked());
  Type(f.edLimitDownload, "0");
  EXPECT_FALSE(f.ckLimitDownload->isChecked());

  // Multi-stream: clicking raises the fields to their minimums; leaving a field below
  // its minimum switches the direction off, which raises it again.
  struct Case {
    QCheckBox* box;
    QLineEdit* field;
    const char* typed;
    const char* after;
  } cases[] = {
      {f.ckMStreamDownload, f.edDownloadPartSize, "100", "150"},
      {f.ckMStreamDownload, f.edDownloadParts, "1", "2"},
      {f.ckMStreamUpload, f.edUploadPartSize, "99", "100"},
      {f.ckMStreamUpload, f.edUploadParts, "0", "2"},
  };
  // The minimums are 150 for the download part size, 100 for the upload part size and 2 for either
  // part count. Leaving "100" in the download size is below 150, so the box switches off, and
  // switching off raises the field to 150.
  for (const Case& c : cases) {
    c.box->setChecked(true);
    ASSERT_TRUE(c.field->isEnabled());
    Leave(c.field, c.typed);
    EXPECT_FALSE(c.box->isChecked()) << c.field->objectName().toStdString();
    EXPECT_FALSE(c.field->isEnabled());
    EXPECT_EQ(c.field->text().toStdString(), c.after) << c.field->objectName().toStdString();
  }
  // A value at the minimum keeps the direction on.
  f.ckMStreamDownload->setChecked(true);
  // Exactly 150 is not below the minimum, so the download direction stays on.
  Leave(f.edDownloadPartSize, "150");
  EXPECT_TRUE(f.ckMStreamDownload->isChecked());
  // Turning on raises what is below the minimum.
  f.ckMStreamUpload->setChecked(false);
  // With the box off, "5" stays as typed; turning the box on raises it to 100.
  f.edUploadPartSize->setText("5");
  f.ckMStreamUpload->setChecked(true);
  EXPECT_EQ(f.edUploadPartSize->text(), "100");

  // Sync retry.
  f.ckSyncRetry->setChecked(true);
  // Checking retry enables its field, and typing 0 switches retry off and disables the field
  // again.
  EXPECT_TRUE(f.edSyncRetry->isEnabled());
  Type(f.edSyncRetry, "0");
  EXPECT_FALSE(f.ckSyncRetry->isChecked());
  EXPECT_FALSE(f.edSyncRetry->isEnabled());

  // Proxy fields.
  f.cbAccessType->setCurrentIndex(2);
  // Index 2 of the access type enables the proxy host; index 1 disables both host and port, and
  // proxy authentication enables the password field.
  EXPECT_TRUE(f.edProxyHost->isEnabled());
  f.cbAccessType->setCurrentIndex(1);
  EXPECT_FALSE(f.edProxyHost->isEnabled());
  EXPECT_FALSE(f.edProxyPort->isEnabled());
  f.ckProxyAuth->setChecked(true);
  EXPECT_TRUE(f.edProxyPassword->isEnabled());
}

TEST_F(ControlPanelForm, DriveBoxesNeedTheDriveProgram) {
  // The stored values ask for multi-stream download through the drive tool. Without Velmo.Drive in
  // the folder the drive box is shown unchecked and disabled, even though the stored value is 1.
  SetReg("MultiStreamDownload", "1");
  SetReg("MultiStreamDownloadDrive", "1");
  SetReg("MultiStreamDownloadSize", "20");  // filled in as stored
  auto& f = Make();
  f.FormShow();
  EXPECT_TRUE(f.ckMStreamDownload->isChecked());
  EXPECT_FALSE(f.ckMStreamDownloadDrive->isChecked());
  EXPECT_FALSE(f.ckMStreamDownloadDrive->isEnabled());
  EXPECT_EQ(f.edDownloadPartSize->text(), "20");
  f.ckMStreamUpload->setChecked(true);
  EXPECT_FALSE(f.ckMStreamUploadDrive->isEnabled());

  // Once the tool exists, a new FormShow shows the stored 1. Switching download off then clears
  // and disables the drive box.
  MakeTool(folder, "Velmo.Drive");
  f.FormShow();
  EXPECT_TRUE(f.ckMStreamDownloadDrive->isChecked());
  EXPECT_TRUE(f.ckMStreamDownloadDrive->isEnabled());
  f.ckMStreamDownload->setChecked(false);
  EXPECT_FALSE(f.ckMStreamDownloadDrive->isChecked());
  EXPECT_FALSE(f.ckMStreamDownloadDrive->isEnabled());
}

TEST_F(ControlPanelForm, OkWritesTheValuesAndBroadcastsThem) {
  // The key is stored protected, and FormShow shows it decrypted.
  SetReg("SyncEncryptKey", ProtectText("old key"));
  auto& f = Make();
  f.FormShow();
  EXPECT_EQ(f.edSyncEncrypt->text(), "old key");
  EXPECT_TRUE(f.ckSyncLog->isChecked());

  // Records only the three messages under test, each with its wParam, so other broadcasts do not
  // disturb the counts.
  std::vector<std::pair<unsigned, platform::messages::WParam>> heard;
  platform::messages::Window listener;
  listener.on_message([&](unsigned m, platform::messages::WParam w, platform::messages::LParam) {
    if (m == TarvikSpeedLimit || m == VelmoSettingsMessage || m == TarvikConnectSettings) heard.emplace_back(m, w);
  });

  // Edge inputs: "00" keeps the download limit on and is stored as 0, an empty transfers field is
  // stored as 1, and "abc" for retry is stored as 3. The untouched multi-stream fields are stored
  // as the form showed them: 150 and 4.
  f.ckLimitDownload->setChecked(true);
  Type(f.edLimitDownload, "00");
  Type(f.edLimitUpload, "250");
  f.ckLimitUpload->setChecked(true);
  Type(f.edTransfers, "");
  f.ckSyncLog->setChecked(false);
  Type(f.edSyncEncrypt, "new key");
  Type(f.edSyncRetry, "abc");
  f.btOkClick();
  QApplication::processEvents();

  EXPECT_EQ(Reg("LimitDownloadByteRate"), "1");
  EXPECT_EQ(Reg("DownloadByteRate"), "0");
  EXPECT_EQ(Reg("LimitUploadByteRate"), "1");
  EXPECT_EQ(Reg("UploadByteRate"), "250");
  EXPECT_EQ(Reg("ParallelTransfers"), "1");  // no number: 1
  EXPECT_EQ(Reg("SyncRetryCount"), "3");     // no number: 3
  EXPECT_EQ(Reg("SyncLogDisabled"), "1");
  EXPECT_EQ(Reg("MultiStreamDownloadSize"), "150");
  EXPECT_EQ(Reg("MultiStreamUploadCount"), "4");
  // The new key is written only in protected form, never as plain text.
  EXPECT_NE(Reg("SyncEncryptKey"), "new key");
  EXPECT_EQ(UnprotectText(Reg("SyncEncryptKey")), "new key");
  // OK stores the values and hides the window.
  EXPECT_FALSE(f.isVisible());

  // Nothing changed on the connection page: no connection settings, no notice.
  ASSERT_EQ(heard.size(), 2u);
  // When the connection page is unchanged, exactly two broadcasts are sent: the speed limit,
  // carrying the window handle as wParam, then the shared settings. No notice is shown.
  EXPECT_EQ(heard[0].first, TarvikSpeedLimit);
  EXPECT_EQ(heard[0].second, f.WindowHandle());
  EXPECT_EQ(heard[1].first, VelmoSettingsMessage);
  EXPECT_EQ(prompts->call_count(), 0u);

  // Only the proxy password changes: the settings are stored and the notice shown.
  heard.clear();
  // Changing only the proxy password adds TarvikConnectSettings as the first of three broadcasts
  // and shows the relaunch notice once. The password is stored protected under the internet
  // settings key.
  f.FormShow();
  Type(f.edProxyPassword, "proxy secret");
  f.btOkClick();
  QApplication::processEvents();
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].text,
            "Changed Internet Connection settings will take effect after relaunching open Velmo Apps.");
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].first, TarvikConnectSettings);
  const std::string stored =
      RegReadString(platform::Registry::CurrentUser, kInternetSettingsKey, "ProxyPassword");
  EXPECT_EQ(UnprotectText(stored), "proxy secret");
}

TEST_F(ControlPanelForm, SyncMonitorAutostartFollowsTheBox) {
  auto& f = Make();
  // A stale autostart entry is written first. With no monitor program the box is disabled, and OK
  // stores 0 and removes the entry.
  platform::autostart::write_command(kSyncMonitorAutostart, "\"/old\" /tray");
  f.FormShow();
  EXPECT_FALSE(f.ckSyncMonitor->isEnabled());  // no sync monitor beside the program
  f.btOkClick();
  EXPECT_EQ(Reg("SyncMonitor"), "0");
  EXPECT_FALSE(platform::autostart::read_command(kSyncMonitorAutostart).has_value());

  // With the monitor present and checked, OK writes the quoted path plus /tray as its autostart
  // and also starts it; the .ran line shows the program folder as working folder.
  MakeTool(folder, "Velmo.Sync.Monitor");
  f.FormShow();
  EXPECT_TRUE(f.ckSyncMonitor->isEnabled());
  f.ckSyncMonitor->setChecked(true);
  f.btOkClick();
  EXPECT_EQ(Reg("SyncMonitor"), "1");
  EXPECT_EQ(platform::autostart::read_command(kSyncMonitorAutostart).value_or(""),
            "\"" + (folder / "Velmo.Sync.Monitor").string() + "\" /tray");
  EXPECT_EQ(WaitForFile(folder / "Velmo.Sync.Monitor.ran"), folder.string() + " /tray");
}

// Explorer and Sync exist, so only their items show. The missing drive tool's item is also
// disabled, and the explorer becomes the menu's default action.
TEST_F(ControlPanelForm, TrayMenuShowsTheToolsBesideTheProgram) {
  MakeTool(folder, "Velmo.Explorer");
  MakeTool(folder, "Velmo.Sync");
  auto& f = Make();
  TLoginInfo login;
  login.Address = "http://127.0.0.1:9";
  login.UserName = "alice";
  login.Password = "pw";
  // The login is saved after the form is built; PrepareTrayMenu reads it again, which is why
  // sign-out is enabled.
  SaveLoginInfo(login, false);
  f.PrepareTrayMenu();
  EXPECT_TRUE(f.ToolItems["mnExplorer"]->isVisible());
  EXPECT_TRUE(f.ToolItems["mnVelmoSync"]->isVisible());
  for (const char* missing : {"mnVelmoDrive", "mnVelmoMigration", "mnMailBackup", "mnSyncMonitor"})
    EXPECT_FALSE(f.ToolItems[missing]->isVisible()) << missing;
  EXPECT_FALSE(f.ToolItems["mnVelmoDrive"]->isEnabled());
  EXPECT_EQ(f.pmTray->defaultAction(), f.ToolItems["mnExplorer"]);
  EXPECT_TRUE(f.pcControl->isTabVisible(cpVelmoSync));
  EXPECT_TRUE(f.pcControl->isTabVisible(cpVelmoDav));
  EXPECT_TRUE(f.miVelmoDAV->menuAction()->isVisible());
  EXPECT_TRUE(f.mnSignOut->isEnabled());

  // After signing out, the next PrepareTrayMenu disables sign-out.
  f.mnSignOutClick();
  f.PrepareTrayMenu();
  EXPECT_FALSE(f.mnSignOut->isEnabled());

  // Removing the Sync tool and turning WebDAV off hides the sync item, both tabs and the DAV
  // submenu at the next PrepareTrayMenu.
  fs::remove(folder / "Velmo.Sync");
  LockSession()->ShowVelmoDAV = false;
  f.PrepareTrayMenu();
  EXPECT_FALSE(f.ToolItems["mnVelmoSync"]->isVisible());
  EXPECT_FALSE(f.pcControl->isTabVisible(cpVelmoSync));
  EXPECT_FALSE(f.pcControl->isTabVisible(cpVelmoDav));
  EXPECT_FALSE(f.miVelmoDAV->menuAction()->isVisible());

  // A tool starts from its folder; the tray click starts the explorer.
  f.tiTrayClick();
  // The line reads the folder, a space and no arguments, which shows the explorer ran from its own
  // folder with no parameters.
  EXPECT_EQ(WaitForFile(folder / "Velmo.Explorer.ran"), folder.string() + " ");
  fs::remove(folder / "Velmo.Explorer");
  f.tiTrayClick();  // missing: nothing happens, nothing is shown
  EXPECT_EQ(prompts->call_count(), 0u);
}

// "&Server:", "&Username:" and "&Password:" name accelerators of their fields: no label
// of the window shows its "&".
TEST_F(ControlPanelForm, AcceleratorCaptionsLeadToTheirFields) {
  // The helper reports any label whose text would show a literal "&". Each accelerator label must
  // have its proxy field as buddy.
  auto& f = Make();
  EXPECT_EQ(ui_test::LabelsShowingAcceleratorMarks(f), QStringList());
  std::map<QString, QWidget*> buddies;
  for (QLabel* label : f.findChildren<QLabel*>())
    if (label->buddy()) buddies[label->text()] = label->buddy();
  EXPECT_EQ(buddies[QStringLiteral("&Server:")], f.edProxyHost);
  EXPECT_EQ(buddies[QStringLiteral("&Username:")], f.edProxyUsername);
  EXPECT_EQ(buddies[QStringLiteral("&Password:")], f.edProxyPassword);
}

// A remembered WebDAV drive whose server does not answer, or that never becomes ready:
// "Exit" ends the reconnection under way instead of waiting for it.
class StalledMapper : public platform::network_drives::Mapper {
 public:
  // Hang selects the case: true waits in mount until stop is requested or 120 seconds pass; false
  // reports success but leaves the folder as a link to a path that does not exist.
  explicit StalledMapper(bool Hang) : hang(Hang) {}
  int mount(const std::string&, const std::string& folder, const std::string&, const std::string&,
            std::stop_token stop) override {
    entered = true;
    if (!hang) {
      // "Mounted", but the drive's folder cannot be entered (yet).
      fs::remove(folder);
      fs::create_directory_symlink("/nonexistent-velmo-dav", folder);
      return platform::network_drives::kNoError;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so the wait ends only on a stop request or the timeout;
    // stopped records whether the stop caused it.
    cv.wait_for(lock, stop, std::chrono::seconds(120), [] { return false; });
    stopped = stop.stop_requested();
    return platform::network_drives::kErrorCancelled;
  }
  int unmount(const std::string&) override { return 0; }
  const bool hang;
  std::atomic<bool> entered{false}, stopped{false};
};

TEST_F(ControlPanelForm, ExitDoesNotWaitForTheDrivesBeingReconnected) {
  namespace nd = platform::network_drives;
  // Each round remembers drive W with a stored credential, so the restore started by the form
  // reaches mount without asking. forget clears the previous round's entry first.
  for (const bool hang : {true, false}) {
    SCOPED_TRACE(hang ? "the mount hangs" : "the drive never gets ready");
    auto mapper = std::make_shared<StalledMapper>(hang);
    nd::set_mapper(mapper);
    nd::forget('W');
    ASSERT_TRUE(nd::remember({'W', "\\\\127.0.0.1:9\\webdav\\DavWWWRoot", "alice"}));
    ASSERT_TRUE(platform::credentials::write_generic("127.0.0.1:9webdav", {"alice", "pw"}));
    TVelmoControlPanelForm::TOptions options;
    options.ProgramFolder = folder.string();
    options.ShowAtStart = false;
    options.RestoreDrives = true;
    form = std::make_unique<TVelmoControlPanelForm>(options);
    // Exit is pressed only once the restore thread is inside mount, so it really interrupts a
    // reconnection under way.
    ASSERT_TRUE(ui_test::Eventually([&] { return mapper->entered.load(); }, std::chrono::seconds(20)));

    const auto start = std::chrono::steady_clock::now();
    form->btExit->click();
    form.reset();  // joins the restore thread
    // 15 seconds is far below the mapper's 120-second wait, so passing shows Exit cut the wait
    // short instead of sitting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "waited out";
    if (hang) {
      EXPECT_TRUE(mapper->stopped);
    }
    nd::set_mapper(nullptr);
  }
}

TEST_F(ControlPanelForm, ShowMessageBringsTheWindowOnItsPage) {
  auto& f = Make();
  EXPECT_FALSE(f.isVisible());
  // The same message ForwardToRunningInstance sends; lParam 3 opens the window on page 3.
  platform::messages::broadcast(RegisterShowMessage(), 0, 3);
  QApplication::processEvents();
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(f.pcControl->currentIndex(), 3);
  f.close();  // closing only hides
  EXPECT_FALSE(f.isVisible());
  // The tray's control panel item reopens the window on the first page.
  f.mnControlPanelClick();
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(f.pcControl->currentIndex(), 0);
  EXPECT_EQ(f.windowTitle().toStdString(), SessionSnapshot().ProductLabel + " Settings");
}

// The broadcasts reach another program of the user, in order: the speed limit (with the
// control panel's window), the shared settings, and the sync monitor's close request.
TEST_F(ControlPanelForm, BroadcastsReachAnotherProgram) {
  auto& f = Make();
  const std::string log = (folder / "listener.log").string();
  // The helper runs as a separate process and logs each message it receives to the file; the test
  // waits for its window to exist before sending anything.
  const pid_t pid = platform::processes::start({VELMO_MESSAGE_HELPER, "window", "CpListener", log});
  ASSERT_GT(pid, 0);
  ASSERT_NE(platform::processes::wait_for_window("CpListener", std::chrono::seconds(20), pid), 0u);
  f.FormShow();
  f.btOkClick();
  std::vector<std::string> lines;
  // Rereads the log every 25 ms, up to about ten seconds, until three message lines arrive.
  for (int i = 0; i < 400 && lines.size() < 3; ++i) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    lines.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("msg ") != std::string::npos) lines.push_back(line.substr(line.find("msg ")));
  }
  ::kill(pid, SIGKILL);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "msg TarvikSpeedLimit " + std::to_string(f.WindowHandle()) + " 0");
  EXPECT_EQ(lines[1], "msg Velmo.SettingsMessage 0 0");
  // The monitor box is unchecked by default, so OK also asks any running monitor to close.
  EXPECT_EQ(lines[2], "msg Velmo.Sync.Monitor.Close 0 0");  // the monitor is off
}
