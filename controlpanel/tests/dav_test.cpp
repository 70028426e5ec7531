// The control panel's WebDAV steps against the local service: the check, the address the
// service's answers name (or the one derived from the host), the network path, and a
// real davfs2 mapping of the service's WebDAV face that lists and reads a file, is
// remembered, and is reconnected with the remembered credentials.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"
#include "controlpanel/control_panel.h"
#include "controlpanel/map_drive.h"
#include "controlpanel/velmodav_utils.h"
#include "platform/generic_credentials.h"
#include "platform/network_drives.h"
#include "platform/program_search.h"
#include "platform/prompts.h"
#include "platform/scripted_prompts.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace nd = platform::network_drives;

namespace {

// Answers the next modal TMapDriveForm: picks Letter (when the list shows) and presses OK;
// with NoFreeLetter the list is empty, as it is when every letter is taken.
void AcceptMapForm(const QString& Letter, bool NoFreeLetter = false) {
  QTimer::singleShot(50, [Letter, NoFreeLetter] {
    auto* form = dynamic_cast<TMapDriveForm*>(QApplication::activeModalWidget());
    if (!form) {
      AcceptMapForm(Letter, NoFreeLetter);
      return;
    }
    if (NoFreeLetter) form->cbDrives->clear();
    else if (form->cbDrives->isVisible()) form->cbDrives->setCurrentText(Letter);
    form->accept();
  });
}

class ControlPanelDav : public ::testing::Test {
 protected:
  void SetUp() override {
    testservice::ServiceOptions options;
    options.data_dir = tarvik_test::TestDir("service-" + std::to_string(++counter));
    service = std::make_unique<testservice::TestService>(options);
    ASSERT_TRUE(service->start());
    alice = service->users().add_user("alice", "secret").id;
    service->files().create_file(alice, 0, "report.txt", "quarterly numbers\n");
    const int64_t folder = service->files().create_folder(alice, 0, "Projects");
    service->files().create_file(alice, folder, "plan.odt", std::string(100000, 'p'));
    // Stored, since the window reloads the account from the registry.
    TLoginInfo login;
    login.Address = service->address();
    login.UserName = "alice";
    login.Password = "secret";
    SaveLoginInfo(login, false);
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
  }
  void TearDown() override {
    for (char l = 'D'; l <= 'Z'; ++l) nd::cancel_connection(DriveMountRoot(), l, true);
    // davfs2 keeps the cache of a root mount in its system folder, named after the mount
    // point: this test's caches go with the test.
    const std::string mine = fs::path(std::getenv("VELMO_TEST_ROOT")).filename().string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/var/cache/davfs2", ec))
      if (e.path().filename().string().find(mine) != std::string::npos) fs::remove_all(e.path(), ec);
    form.reset();
    platform::set_prompts(nullptr);
    service->stop();
  }
  TVelmoControlPanelForm& Form() {
    TVelmoControlPanelForm::TOptions options;
    options.ProgramFolder = tarvik_test::TestDir("programs");
    options.ShowAtStart = false;
    options.RestoreDrives = false;
    form = std::make_unique<TVelmoControlPanelForm>(options);
    QApplication::processEvents();
    return *form;
  }

  static inline int counter = 0;
  std::unique_ptr<testservice::TestService> service;
  std::string alice;
  std::shared_ptr<platform::ScriptedPrompts> prompts;
  std::unique_ptr<TVelmoControlPanelForm> form;
};

}  // namespace

TEST_F(ControlPanelDav, TheAddressComesFromTheServiceAnswer) {
  {
    TTarvik client;
    TExtraOptionsInfo info;
    ASSERT_TRUE(client.GetExtraOptionsInfo(info));
    EXPECT_TRUE(info.VelmoDAVEnabled);
    client.GetVelmoDAVEndpoint();
  }
  EXPECT_EQ(SessionSnapshot().DAVEndpoint, service->webdav_address());

  // Without the service naming one, a host with fewer than two dots gives
  // "https://webdav." + host; without the option, WebDAV counts as not enabled.
  service->set_velmodav(false);
  TLoginInfo login = SessionSnapshot().LoginInfo;
  login.Address = "http://localhost:" + std::to_string(service->port());
  SaveLoginInfo(login, false);
  EXPECT_EQ(SessionSnapshot().DAVEndpoint, "");  // the new address emptied it
  {
    TTarvik client;
    TExtraOptionsInfo info{true};
    ASSERT_TRUE(client.GetExtraOptionsInfo(info));
    EXPECT_FALSE(info.VelmoDAVEnabled);
    client.GetVelmoDAVEndpoint();
  }
  EXPECT_EQ(SessionSnapshot().DAVEndpoint, "https://webdav.localhost/");
}

TEST_F(ControlPanelDav, CheckAndPath) {
  auto& f = Form();
  f.btWDCheckClick();
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "Congratulations, you have VelmoDAV (WebDAV) enabled for your account.");
  EXPECT_TRUE(f.btWDCheck->isEnabled());

  std::string path;
  ASSERT_TRUE(f.GetVelmoDAVPath(false, path));
  const std::string a = service->webdav_address();  // http://127.0.0.1:P/webdav/
  EXPECT_EQ(path, "\\\\" + a.substr(7, a.size() - 7 - 8) + "\\webdav\\DavWWWRoot");
  EXPECT_EQ(nd::url_from_network_path(path).value_or(""), service->webdav_address());

  // The address window: OK gives the (trimmed) field.
  AcceptMapForm({});
  ASSERT_TRUE(f.GetVelmoDAVPath(true, path));
  EXPECT_EQ(nd::url_from_network_path(path).value_or(""), service->webdav_address());

  service->set_velmodav(false);
  f.btWDCheckClick();
  ASSERT_EQ(prompts->call_count(), 2u);
  EXPECT_EQ(prompts->calls()[1].title, "Velmo Tools");
}

// Every letter taken: "Map..." says it could not map the drive rather than doing nothing.
TEST_F(ControlPanelDav, MappingWithoutAFreeLetterIsReported) {
  auto& f = Form();
  AcceptMapForm({}, /*NoFreeLetter=*/true);
  f.btWDDrive->click();
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "Could not map network drive.\r\rThe specified device name is invalid.");
  std::vector<std::string> remembered;
  for (char l = 'A'; l <= 'Z'; ++l)
    if (nd::remembered(l)) remembered.push_back(std::string(1, l));
  EXPECT_TRUE(remembered.empty()) << ::testing::PrintToString(remembered);
}

// Right after an unmount, the davfs2 daemon of that mount still writes its cache back and
// keeps its PID file until it ends; a mount of the folder then waits for it instead of
// failing ("found PID file").
TEST_F(ControlPanelDav, AMountWaitsForTheEarlierMountOfItsFolderToEnd) {
  if (::geteuid() != 0 || platform::find_program("mount.davfs", "/usr/sbin:/sbin:/usr/bin").empty() ||
      !fs::exists("/dev/fuse") || !fs::is_directory("/var/run/mount.davfs"))
    GTEST_SKIP() << "needs root, davfs2 and /dev/fuse";
  const fs::path folder = tarvik_test::TestDir("davfs-mount");
  // davfs2 names the PID file after the mount point: the path without its first slash,
  // the others as dashes.
  std::string name = folder.string().substr(1);
  std::replace(name.begin(), name.end(), '/', '-');
  const fs::path pidFile = fs::path("/var/run/mount.davfs") / (name + ".pid");
  std::ofstream(pidFile) << ::getpid() << "\n";  // a process that runs
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    fs::remove(pidFile);
  });
  nd::Davfs2Mapper mapper;
  const int code = mapper.mount(service->webdav_address(), folder.string(), "alice", "secret", {});
  ending.join();
  EXPECT_EQ(code, nd::kNoError);
  EXPECT_EQ(process_test::read_file(folder / "report.txt"), "quarterly numbers\n");
  if (nd::is_mount_point(folder.string())) {
    EXPECT_EQ(mapper.unmount(folder.string()), nd::kNoError);
  }
}

// A real WebDAV client maps the face: as root through davfs2, with the user's credentials
// asked once and remembered.
TEST_F(ControlPanelDav, MapsTheWebDAVFaceWithDavfs2) {
  if (::geteuid() != 0 || platform::find_program("mount.davfs", "/usr/sbin:/sbin:/usr/bin").empty() ||
      !fs::exists("/dev/fuse"))
    GTEST_SKIP() << "needs root, davfs2 and /dev/fuse";
  nd::set_mapper(std::make_shared<nd::Davfs2Mapper>());
  auto& f = Form();
  prompts->answer_credentials(platform::Credentials{"alice", "secret", true});
  AcceptMapForm("Q:");
  f.miVelmoDAVMapClick();

  const fs::path drive = DriveLetterFolder("Q:");
  ASSERT_TRUE(nd::is_mount_point(drive.string()))
      << "prompts: " << prompts->call_count() << " " << (prompts->call_count() ? prompts->calls().back().text : "");
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].user, "alice");  // the account's name offered
  EXPECT_TRUE(prompts->calls()[0].offer_remember);
  EXPECT_EQ(process_test::read_file(drive / "report.txt"), "quarterly numbers\n");
  EXPECT_EQ(process_test::read_file(drive / "Projects" / "plan.odt"), std::string(100000, 'p'));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(drive)) names.insert(e.path().filename().string());
  EXPECT_TRUE(names.count("report.txt"));
  EXPECT_TRUE(names.count("Projects"));

  // Remembered: the connection, the label, and the credential under its target.
  std::string remote;
  EXPECT_EQ(nd::get_connection(DriveMountRoot(), 'Q', remote), nd::kNoError);
  EXPECT_EQ(nd::url_from_network_path(remote).value_or(""), service->webdav_address());
  EXPECT_EQ(RegReadString(platform::Registry::CurrentUser, DriveLabelKey(remote), "_LabelFromReg"), "VelmoDAV");
  auto credential = platform::credentials::read_generic(CredentialTarget(remote));
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->user, "alice");
  // The letter is taken now.
  std::vector<std::string> free;
  FillFreeDriveLetters(free);
  EXPECT_EQ(std::count(free.begin(), free.end(), "Q:"), 0);

  // Disconnected but remembered: the restore reconnects it with the credential, without
  // asking, and leaves the current folder alone.
  ASSERT_EQ(nd::cancel_connection(DriveMountRoot(), 'Q', false), nd::kNoError);
  EXPECT_EQ(nd::get_connection(DriveMountRoot(), 'Q', remote), nd::kErrorConnectionUnavail);
  const fs::path cwd = fs::current_path();
  std::thread restore = RestoreVelmoDAVDrives(false, true);
  restore.join();
  EXPECT_EQ(fs::current_path(), cwd);
  EXPECT_EQ(nd::get_connection(DriveMountRoot(), 'Q', remote), nd::kNoError);
  EXPECT_EQ(process_test::read_file(drive / "report.txt"), "quarterly numbers\n");
  EXPECT_EQ(prompts->call_count(), 1u);  // only the first mapping asked
  nd::set_mapper(nullptr);
}

TEST_F(ControlPanelDav, WrongPasswordIsReportedAndNothingIsRemembered) {
  if (::geteuid() != 0 || platform::find_program("mount.davfs", "/usr/sbin:/sbin:/usr/bin").empty() ||
      !fs::exists("/dev/fuse"))
    GTEST_SKIP() << "needs root, davfs2 and /dev/fuse";
  nd::set_mapper(std::make_shared<nd::Davfs2Mapper>());
  std::string path;
  auto& f = Form();
  ASSERT_TRUE(f.GetVelmoDAVPath(false, path));
  prompts->answer_credentials(platform::Credentials{"alice", "wrong", true});
  prompts->answer_credentials(std::nullopt);  // then the user gives up
  EXPECT_FALSE(MapNetworkDrive("P:", path, "", ""));
  const auto calls = prompts->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].text, "Could not map network drive.\r\rThe operation was canceled by the user.");
  std::string remote;
  EXPECT_EQ(nd::get_connection(DriveMountRoot(), 'P', remote), nd::kErrorNotConnected);
  EXPECT_FALSE(platform::credentials::read_generic(CredentialTarget(path)));
  nd::set_mapper(nullptr);
}
