// The driver installer: its switches, the kit calls it makes, the elevated restart, the
// message boxes and the exit code; and the real executable against the real kit records.
#include "driveinstall/drive_install.h"
#include "platform/elevation.h"
#include "platform/folders.h"
#include "platform/fskit_errors.h"
#include "platform/fskit_module.h"
#include "platform/prompts.h"
#include "platform/scripted_prompts.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One recorded call to the fake kit. Uninstall calls store SupportPnP false and Modules 0, since
// that method receives neither.
struct KitCall {
  std::string Op;  // "install" or "uninstall"
  std::string Package;
  std::string Product;
  bool SupportPnP = false;
  std::uint32_t Modules = 0;
};

// Records each call before deciding its outcome, so failing calls are counted too. ThrowOther
// throws a plain runtime_error ahead of InstallError. A non-zero InstallError or UninstallError is
// thrown as an fskit::Error with that code. The legacy product fails only through LegacyFails,
// never through UninstallError. On success, Reboot is copied into RebootNeeded.
class FakeKit : public TDriverKit {
 public:
  std::vector<KitCall> Calls;
  std::uint32_t InstallError = 0;    // 0: succeeds
  std::uint32_t UninstallError = 0;
  bool LegacyFails = false;
  bool Reboot = false;
  bool ThrowOther = false;

  void Install(const std::string& PackagePath, const std::string& ProductName, bool SupportPnP,
               std::uint32_t ModulesToInstall, bool& RebootNeeded) override {
    Calls.push_back({"install", PackagePath, ProductName, SupportPnP, ModulesToInstall});
    if (ThrowOther) throw std::runtime_error("other");
    if (InstallError) throw platform::fskit::Error(InstallError, "The kit said no");
    RebootNeeded = Reboot;
  }
  void Uninstall(const std::string& PackagePath, const std::string& ProductName,
                 bool& RebootNeeded) override {
    Calls.push_back({"uninstall", PackagePath, ProductName, false, 0});
    if (ProductName == kLegacyProductName && LegacyFails) throw platform::fskit::Error(2, "none");
    if (UninstallError && ProductName != kLegacyProductName) throw platform::fskit::Error(UninstallError, "no");
    RebootNeeded = Reboot;
  }
};

// Records each elevated start with its program and arguments. Accept decides whether the start
// counts as handed over.
class FakeElevator : public platform::elevation::Elevator {
 public:
  struct Start {
    std::string Program;
    std::vector<std::string> Args;
  };
  std::vector<Start> Starts;
  bool Accept = true;
  bool run_elevated(const std::string& program, const std::vector<std::string>& args) override {
    Starts.push_back({program, args});
    return Accept;
  }
};

class DriveInstallTest : public ::testing::Test {
 protected:
  // Gives each test a fresh folder holding a dummy package, so the package check passes unless a
  // test deletes the file. The installer path points into that folder, and the scripted prompts
  // and fake elevator are installed globally until TearDown clears them.
  void SetUp() override {
    // counter is static and only grows, so the folders are installer-1, installer-2 and so on
    // across all fixture tests in one run.
    folder = fs::path(std::getenv("VELMO_TEST_ROOT")) / ("installer-" + std::to_string(++counter));
    fs::create_directories(folder);
    std::ofstream(folder / kDriverPackageName) << "package";
    installer = (folder / "Velmo.Drive.Install").string();
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
    elevator = std::make_shared<FakeElevator>();
    platform::elevation::set_elevator(elevator);
  }
  void TearDown() override {
    platform::set_prompts(nullptr);
    platform::elevation::set_elevator(nullptr);
  }
  // Every call uses the fixture's single FakeKit, whose Calls and flags carry over between runs
  // within a test unless cleared.
  int Run(const std::vector<std::string>& params) { return RunDriveInstall(params, installer, kit); }
  std::string Package() const { return (folder / kDriverPackageName).string(); }

  static inline int counter = 0;
  fs::path folder;
  std::string installer;
  FakeKit kit;
  std::shared_ptr<platform::ScriptedPrompts> prompts;
  std::shared_ptr<FakeElevator> elevator;
};

}  // namespace

// On failure, each case prints its first parameter to identify itself.
TEST(DriveInstallCommandLine, ProductIdForms) {
  struct Case {
    std::vector<std::string> params;
    bool has;
    std::string id;
  } cases[] = {
      {{"/id=Acme.Disk"}, true, "Acme.Disk"},
      {{"/id=:Acme.Disk"}, true, "Acme.Disk"},
      {{"/id=", "Acme.Disk"}, true, "Acme.Disk"},
      {{"-ID=Acme.Disk"}, true, "Acme.Disk"},
      {{"/uninstall", "/Id=", "Acme.Disk", "/silent"}, true, "Acme.Disk"},
      {{"/id=", "/silent"}, false, ""},  // the next parameter is a switch, not a name
      {{"/id="}, false, ""},
      {{"id=Acme.Disk"}, false, ""},  // not led by "/" or "-"
      {{"/install"}, false, ""},
  };
  for (const Case& c : cases) {
    const TInstallCommandLine line = ParseInstallCommandLine(c.params);
    EXPECT_EQ(line.HasProductId, c.has) << c.params[0];
    EXPECT_EQ(line.ProductId, c.id) << c.params[0];
  }
  // Switch names ignore case, and "-" works the same as "/".
  const TInstallCommandLine line = ParseInstallCommandLine({"-UNINSTALL", "/Silent"});
  EXPECT_TRUE(line.Uninstall);
  EXPECT_TRUE(line.Silent);
  // "/install" is accepted but sets nothing, and "/id=" followed by "/silent" still reads
  // "/silent" as a switch.
  EXPECT_FALSE(ParseInstallCommandLine({"/install", "/id=", "/silent"}).Uninstall);
  EXPECT_TRUE(ParseInstallCommandLine({"/id=", "/silent"}).Silent);
}

TEST(DriveInstallCommandLine, ProductNamesThatCannotBeFileNames) {
  // These names use every punctuation mark the rule allows: ".", "_" and "-".
  for (const char* good : {"JVQ.Disk", "Acme.Disk", "a-b_c.9"}) EXPECT_TRUE(IsValidProductName(good)) << good;
  // Strings, not pointers: a pointer into a temporary string would dangle in the loop.
  const std::vector<std::string> bad = {"", ".", "..", "../etc", "a/b", "a\\b", "a b", "x;rm", std::string(101, 'a')};
  // The bad names cover the empty string, the dot names, both path separators, a space, a
  // semicolon, and 101 characters, one past the limit.
  for (const std::string& name : bad) EXPECT_FALSE(IsValidProductName(name)) << name;
  EXPECT_EQ(CaptionForProduct("Acme.Disk.Two"), "Acme Disk Two");
}

// Every id form must produce the same single install of "Acme.Disk", with the fixture's package
// path, SupportPnP false and the module mask, plus one completion notice titled "Acme Disk".
TEST_F(DriveInstallTest, InstallsTheProductNamedByEachIdForm) {
  for (const std::vector<std::string>& params :
       {std::vector<std::string>{"/id=Acme.Disk"}, {"/id=:Acme.Disk"}, {"/id=", "Acme.Disk"}}) {
    kit.Calls.clear();
    // Prompts are not cleared between iterations, so each count is compared with its value before
    // that run.
    const size_t before = prompts->call_count();
    EXPECT_EQ(Run(params), 0);
    ASSERT_EQ(kit.Calls.size(), 1u);
    EXPECT_EQ(kit.Calls[0].Op, "install");
    EXPECT_EQ(kit.Calls[0].Product, "Acme.Disk");
    EXPECT_EQ(kit.Calls[0].Package, Package());
    EXPECT_FALSE(kit.Calls[0].SupportPnP);
    EXPECT_EQ(kit.Calls[0].Modules, 0x00010001u);
    ASSERT_EQ(prompts->call_count(), before + 1);
    const auto call = prompts->calls().back();
    EXPECT_EQ(call.title, "Acme Disk");
    EXPECT_EQ(call.text, "The device driver installation has been completed.\r\rIt is recommended to restart Windows.");
    EXPECT_EQ(call.icon, platform::MessageIcon::Information);
  }
}

// With Reboot set, the notice asks for a restart. The later /silent run keeps the reboot flag but
// adds no prompt, so the count stays at 1.
TEST_F(DriveInstallTest, DefaultProductAndNotices) {
  kit.Reboot = true;
  EXPECT_EQ(Run({}), 0);
  ASSERT_EQ(kit.Calls.size(), 1u);
  EXPECT_EQ(kit.Calls[0].Product, "JVQ.Disk");
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].title, "Velmo Drive");
  EXPECT_EQ(prompts->calls()[0].text, "Please restart Windows to complete the device driver installation.");

  EXPECT_EQ(Run({"/silent"}), 0);
  EXPECT_EQ(prompts->call_count(), 1u);  // silent: no notice
}

// Removing the default product also removes the legacy one, which makes two kit calls. A silent
// run with a reboot shows nothing; without /silent, the restart notice appears.
TEST_F(DriveInstallTest, UninstallNoticesAndTheLegacyProduct) {
  kit.Reboot = true;
  EXPECT_EQ(Run({"/uninstall", "/silent"}), 0);
  EXPECT_EQ(prompts->call_count(), 0u);
  ASSERT_EQ(kit.Calls.size(), 2u);
  EXPECT_EQ(kit.Calls[0].Product, "JVQ.Disk");
  EXPECT_EQ(kit.Calls[1].Product, "Quindle.Disk");

  kit.Calls.clear();
  EXPECT_EQ(Run({"-uninstall"}), 0);
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "Please restart Windows to complete the device driver uninstallation.");

  // Another product: the legacy name is left alone.
  kit.Calls.clear();
  EXPECT_EQ(Run({"/uninstall", "/id=Acme.Disk", "/silent"}), 0);
  ASSERT_EQ(kit.Calls.size(), 1u);
  EXPECT_EQ(kit.Calls[0].Product, "Acme.Disk");

  // The legacy uninstall failing changes nothing; without a reboot nothing is shown.
  kit.Calls.clear();
  kit.Reboot = false;
  kit.LegacyFails = true;
  EXPECT_EQ(Run({"/uninstall"}), 0);
  // Both uninstall calls are still made. The single prompt counted is the earlier restart notice,
  // since prompts are never cleared in this test.
  EXPECT_EQ(kit.Calls.size(), 2u);
  EXPECT_EQ(prompts->call_count(), 1u);
}

// The package is deleted before any run. Each of the three requests must stop at the package check
// with one error box, even under /silent, and make no kit call and no elevated start.
TEST_F(DriveInstallTest, MissingPackageIsReportedBeforeAnythingIsTouched) {
  fs::remove(folder / kDriverPackageName);
  for (const std::vector<std::string>& params :
       {std::vector<std::string>{}, {"/uninstall"}, {"/id=Acme.Disk", "/silent"}}) {
    const size_t before = prompts->call_count();
    EXPECT_EQ(Run(params), kInstallExitFailed);
    ASSERT_EQ(prompts->call_count(), before + 1);
    const auto call = prompts->calls().back();
    // With no parameters or /uninstall there is no id, so the caption is the default; the id
    // "Acme.Disk" gives "Acme Disk".
    const std::string caption = params.empty() || params[0] == "/uninstall" ? "Velmo Drive" : "Acme Disk";
    EXPECT_EQ(call.title, caption);
    EXPECT_EQ(call.text, "The required installation file was not found.\r\r" + Package() +
                             "\r\rPlease install the " + caption + " properly.");
    EXPECT_EQ(call.icon, platform::MessageIcon::Error);
  }
  EXPECT_TRUE(kit.Calls.empty());
  EXPECT_TRUE(elevator->Starts.empty());
}

// Code 5 is access denied, so the install becomes one elevated start of the same installer path
// with "/install", the id and "/silent". The run returns 0 and shows no box.
TEST_F(DriveInstallTest, AccessDeniedRestartsElevatedWithTheSameRequest) {
  kit.InstallError = 5;
  EXPECT_EQ(Run({"/id=", "Acme.Disk", "/silent"}), 0);
  ASSERT_EQ(elevator->Starts.size(), 1u);
  EXPECT_EQ(elevator->Starts[0].Program, installer);
  EXPECT_EQ(elevator->Starts[0].Args, (std::vector<std::string>{"/install", "/id=Acme.Disk", "/silent"}));
  EXPECT_EQ(prompts->call_count(), 0u);

  // With no switches, the restart carries only "/install".
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(elevator->Starts.back().Args, (std::vector<std::string>{"/install"}));

  // A refused elevation is a failure.
  elevator->Accept = false;
  EXPECT_EQ(Run({}), kInstallExitFailed);

  // Only installing elevates: uninstalling without the rights fails silently.
  elevator->Accept = true;
  // The start count is saved first, to show that the uninstall adds no elevated start.
  const size_t starts = elevator->Starts.size();
  kit.UninstallError = 5;
  EXPECT_EQ(Run({"/uninstall", "/id=Acme.Disk"}), kInstallExitFailed);
  EXPECT_EQ(elevator->Starts.size(), starts);
  EXPECT_EQ(prompts->call_count(), 0u);
}

// Code 87 is not access denied, so the kit's error is shown in SystemErrorText form and nothing is
// elevated.
TEST_F(DriveInstallTest, FailuresShowTheErrorAndExitNonZero) {
  kit.InstallError = 87;
  EXPECT_EQ(Run({}), kInstallExitFailed);
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "System Error.  Code: 87.\r\nThe kit said no");
  EXPECT_EQ(prompts->calls()[0].icon, platform::MessageIcon::Error);
  EXPECT_TRUE(elevator->Starts.empty());

  kit.InstallError = 0;
  // A non-kit exception fails without a box, so the count stays at the one box from above.
  kit.ThrowOther = true;
  EXPECT_EQ(Run({}), kInstallExitFailed);  // silently
  EXPECT_EQ(prompts->call_count(), 1u);

  kit.ThrowOther = false;
  // The uninstall fails with code 32 and still shows no box.
  kit.UninstallError = 32;
  EXPECT_EQ(Run({"/uninstall"}), kInstallExitFailed);  // silently
  EXPECT_EQ(prompts->call_count(), 1u);
}

TEST_F(DriveInstallTest, BadProductNameIsRefused) {
  // A path-like id is refused with exit code 2 before the package check or any kit call, and one
  // error box is shown.
  EXPECT_EQ(Run({"/id=../../etc/passwd"}), kInstallExitBadCommandLine);
  EXPECT_TRUE(kit.Calls.empty());
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].icon, platform::MessageIcon::Error);
}

// The real executable with the real kit: the product record appears and goes; the
// outcome shows on standard error (no display) and in the exit code.
TEST(DriveInstallProcess, InstallsAndUninstallsWithTheKit) {
  // Uses a fixed folder under VELMO_TEST_ROOT and copies the built installer into it, so the test
  // controls the folder where the installer looks for its package.
  const fs::path folder = fs::path(std::getenv("VELMO_TEST_ROOT")) / "installer-process";
  fs::create_directories(folder);
  const fs::path exe = folder / "Velmo.Drive.Install";
  fs::copy_file(VELMO_DRIVE_INSTALL, exe, fs::copy_options::overwrite_existing);
  // Removes both display variables and forces the offscreen platform, so the installer shows no
  // boxes and its messages reach standard error only. It waits up to 30000 ms (30 s) and returns
  // the exit code.
  auto run = [&](const QStringList& args, QString* err = nullptr) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(exe.string()), args);
    EXPECT_TRUE(p.waitForFinished(30000));
    if (err) *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitCode();
  };
  fs::create_directories(platform::folders::machine_dir());

  QString err;
  // The folder holds no package yet, so this run exits 1 and the not-found text appears on
  // standard error.
  EXPECT_EQ(run({"/install"}, &err), 1);  // no package yet
  EXPECT_TRUE(err.contains("The required installation file was not found.")) << err.toStdString();

  std::ofstream(folder / "cbfs.cab") << "package";
  // Once the package exists, an install by id records that product only, not the default one.
  EXPECT_EQ(run({"/id=Acme.Disk"}, &err), 0);
  EXPECT_TRUE(err.contains("The device driver installation has been completed.")) << err.toStdString();
  EXPECT_TRUE(platform::fskit::product_recorded("Acme.Disk"));
  EXPECT_FALSE(platform::fskit::product_recorded("JVQ.Disk"));

  // All three switches in their "-" form, with "id=:" and silent, remove the record again.
  EXPECT_EQ(run({"-uninstall", "-id=:Acme.Disk", "-silent"}, &err), 0);
  EXPECT_FALSE(platform::fskit::product_recorded("Acme.Disk"));
}
