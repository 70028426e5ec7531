// The add-ins' registration records: the class and the Office add-in keys in the machine
// hive, in the user's hive when the machine hive cannot take them, and removed again.
#include "office/tests/addin_fixture.h"

#include "platform/folders.h"
#include "platform/registry.h"

#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fake_host {
namespace {

using platform::Registry;

const std::vector<std::string> kActionsApps = {"Word", "Excel", "PowerPoint", "Outlook", "Access", "Publisher"};

std::string AddinKey(const std::string& App, const std::string& ProgID) {
  return "Software\\Microsoft\\Office\\" + App + "\\Addins\\" + ProgID;
}

// Differences between the hive's add-in keys and what registration writes ("" when none).
std::string CheckAddinKeys(Registry::Hive Hive, const std::vector<std::string>& Apps, const std::string& ProgID,
                           const std::string& Description, const std::string& FriendlyName) {
  std::string errors;
  Registry reg(Hive);
  for (const auto& app : Apps) {
    if (!reg.open_key_read_only("\\" + AddinKey(app, ProgID))) {
      errors += app + ": no key\n";
      continue;
    }
    if (reg.read_string("Description") != Description) errors += app + ": Description\n";
    if (reg.read_string("FriendlyName") != FriendlyName) errors += app + ": FriendlyName\n";
    if (reg.read_dword("LoadBehavior") != 3u) errors += app + ": LoadBehavior\n";
  }
  return errors;
}

int CountAddinKeys(Registry::Hive Hive, const std::string& ProgID) {
  Registry reg(Hive);
  int n = 0;
  for (const auto& app : kActionsApps) n += reg.key_exists("\\" + AddinKey(app, ProgID)) ? 1 : 0;
  return n;
}

std::string ClassServer(Registry::Hive Hive, std::string_view Clsid) {
  Registry reg(Hive);
  if (!reg.open_key_read_only("\\Software\\Classes\\CLSID\\" + std::string(Clsid) + "\\InprocServer32")) return {};
  return reg.read_string("").value_or("");
}

// Runs Body in a child process as the user nobody, whose own hive lives in a settings
// folder of its own; returns what Body reported ("" for all good).
std::string AsNobody(const std::function<std::string()>& Body) {
  if (::geteuid() != 0) return "needs root to act as the user nobody";
  const std::string config = process_test::test_root() + "/nobody-config";
  std::filesystem::create_directories(config);
  ::chown(config.c_str(), 65534, 65534);
  ::chmod(config.c_str(), 0700);
  ::chmod(platform::folders::machine_dir().c_str(), 0755);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    std::string report;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      report = "could not become nobody";
    } else {
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      report = Body();
    }
    [[maybe_unused]] auto n = ::write(pipefd[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(platform::folders::machine_dir().c_str(), 0700);
  return report;
}

class OfficeRegistration : public ActionsAddinTest {};

TEST_F(OfficeRegistration, AnAdministratorWritesTheMachineHive) {
  ASSERT_EQ(Module->Register(), hostmodel::S_OK);
  EXPECT_EQ(CheckAddinKeys(Registry::LocalMachine, kActionsApps, "Velmo.Office",
                           "Velmo Actions add-in for Microsoft Office", "Velmo Actions"),
            "");
  EXPECT_EQ(CountAddinKeys(Registry::CurrentUser, "Velmo.Office"), 0);
  EXPECT_EQ(ClassServer(Registry::LocalMachine, Velmo_TLB::CLASS_Office), Module->Path());
  Registry reg(Registry::LocalMachine);
  ASSERT_TRUE(reg.open_key_read_only("\\Software\\Classes\\Velmo.Office\\Clsid"));
  EXPECT_EQ(reg.read_string(""), std::string(Velmo_TLB::CLASS_Office));
  ASSERT_TRUE(reg.open_key_read_only("\\Software\\Classes\\CLSID\\" + std::string(Velmo_TLB::CLASS_Office) +
                                     "\\InprocServer32"));
  EXPECT_EQ(reg.read_string("ThreadingModel"), "Apartment");
  ASSERT_TRUE(reg.open_key_read_only("\\Software\\Classes\\TypeLib\\" + std::string(Velmo_TLB::LIBID_Velmo) + "\\8.6"));
  EXPECT_EQ(reg.read_string(""), "Velmo");
  ASSERT_TRUE(reg.open_key_read_only("\\Software\\Classes\\Interface\\" + std::string(Velmo_TLB::IID_IOffice)));
  EXPECT_EQ(reg.read_string(""), "IOffice");

  // Unregistration removes exactly its own keys; the user's hive is left alone when the
  // machine pass went well.
  {
    Registry user(Registry::CurrentUser);
    ASSERT_TRUE(user.open_key("\\" + AddinKey("Word", "Velmo.Office"), true));
    ASSERT_TRUE(user.write_dword("LoadBehavior", 3));
  }
  ASSERT_TRUE(reg.open_key("\\" + AddinKey("Word", "Other.Addin"), true));
  ASSERT_TRUE(reg.write_dword("LoadBehavior", 3));
  ASSERT_TRUE(reg.delete_key("\\" + AddinKey("Excel", "Velmo.Office")));  // already gone
  EXPECT_EQ(Module->Unregister(), hostmodel::S_OK);
  EXPECT_EQ(CountAddinKeys(Registry::LocalMachine, "Velmo.Office"), 0);
  EXPECT_TRUE(reg.key_exists("\\" + AddinKey("Word", "Other.Addin")));
  EXPECT_FALSE(reg.key_exists("\\Software\\Classes\\CLSID\\" + std::string(Velmo_TLB::CLASS_Office)));
  EXPECT_FALSE(reg.key_exists("\\Software\\Classes\\Velmo.Office"));
  EXPECT_FALSE(reg.key_exists("\\Software\\Classes\\TypeLib\\" + std::string(Velmo_TLB::LIBID_Velmo)));
  EXPECT_TRUE(reg.key_exists("\\Software\\Classes"));
  EXPECT_EQ(CountAddinKeys(Registry::CurrentUser, "Velmo.Office"), 1);
}

// A user who may not write the machine hive: no machine key opens, which raises no
// error, so no add-in key is written anywhere and the registration fails.
TEST_F(OfficeRegistration, AUserWhoMayNotWriteTheMachineHiveWritesNoKeyAndFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as the user nobody, which needs root";
  {
    Registry admin(Registry::LocalMachine);  // the hive exists and is readable, without our keys
    ASSERT_TRUE(admin.open_key("\\Software\\Tarvik", true));
    ASSERT_TRUE(admin.write_string("Installed", "1"));
    for (const auto& app : kActionsApps) admin.delete_key("\\" + AddinKey(app, "Velmo.Office"));
  }
  const std::string report = AsNobody([this] {
    std::string errors;
    if (Module->Register() == hostmodel::S_OK) errors += "reported success\n";
    if (CountAddinKeys(Registry::CurrentUser, "Velmo.Office") != 0) errors += "user keys\n";
    if (CountAddinKeys(Registry::LocalMachine, "Velmo.Office") != 0) errors += "machine keys\n";
    if (Module->Unregister() != hostmodel::S_OK) errors += "unregister failed\n";
    return errors;
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(CountAddinKeys(Registry::LocalMachine, "Velmo.Office"), 0);
}

// Keys that exist in the machine hive open but cannot be written: the raised error moves
// the whole pass to the user's hive, and unregistering, which cannot delete the machine
// key either, removes the user's keys.
TEST_F(OfficeRegistration, AWriteErrorInTheMachineHiveMovesEveryKeyToTheUsersHive) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as the user nobody, which needs root";
  {
    Registry admin(Registry::LocalMachine);
    ASSERT_TRUE(admin.open_key("\\" + AddinKey("Outlook", "Velmo.Office"), true));
    ASSERT_TRUE(admin.write_string("Description", "old"));
  }
  const std::string report = AsNobody([this] {
    std::string errors;
    if (Module->Register() != hostmodel::S_OK) errors += "register failed\n";
    errors += CheckAddinKeys(Registry::CurrentUser, kActionsApps, "Velmo.Office",
                             "Velmo Actions add-in for Microsoft Office", "Velmo Actions");
    if (Module->Unregister() != hostmodel::S_OK) errors += "unregister failed\n";
    if (CountAddinKeys(Registry::CurrentUser, "Velmo.Office") != 0) errors += "user keys left\n";
    return errors;
  });
  EXPECT_EQ(report, "");
  Registry machine(Registry::LocalMachine);
  ASSERT_TRUE(machine.open_key_read_only("\\" + AddinKey("Outlook", "Velmo.Office")));
  EXPECT_EQ(machine.read_string("Description"), "old");
}

// When nothing can be written anywhere, registration says so.
TEST_F(OfficeRegistration, NothingWrittenIsNoSuccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as the user nobody, which needs root";
  const std::string report = AsNobody([this] {
    ::setenv("XDG_CONFIG_HOME", "/proc/none", 1);  // no user hive either
    return Module->Register() == hostmodel::S_OK ? std::string("reported success") : std::string();
  });
  EXPECT_EQ(report, "");
}

class OfficeDriveRegistration : public DriveAddinTest {};

TEST_F(OfficeDriveRegistration, OnlyBesideTheDriveProgram) {
  const std::vector<std::string> apps{"Word", "Excel", "PowerPoint"};
  ASSERT_EQ(Module->Register(), hostmodel::S_OK);
  EXPECT_EQ(CountAddinKeys(Registry::LocalMachine, "VelmoDrive.Office64"), 0);
  EXPECT_EQ(CountAddinKeys(Registry::CurrentUser, "VelmoDrive.Office64"), 0);
  EXPECT_EQ(ClassServer(Registry::LocalMachine, VelmoDrive_TLB::CLASS_Office64), "");

  InstallFakeProgram(Folder(), "Velmo.Drive");
  ASSERT_EQ(Module->Register(), hostmodel::S_OK);
  EXPECT_EQ(CheckAddinKeys(Registry::LocalMachine, apps, "VelmoDrive.Office64",
                           "Velmo Drive add-in for Microsoft Office 64-bit", "Velmo Drive"),
            "");
  EXPECT_EQ(CountAddinKeys(Registry::LocalMachine, "VelmoDrive.Office64"), 3);
  EXPECT_EQ(ClassServer(Registry::LocalMachine, VelmoDrive_TLB::CLASS_Office64), Module->Path());

  EXPECT_EQ(Module->Unregister(), hostmodel::S_OK);
  EXPECT_EQ(CountAddinKeys(Registry::LocalMachine, "VelmoDrive.Office64"), 0);
  EXPECT_EQ(ClassServer(Registry::LocalMachine, VelmoDrive_TLB::CLASS_Office64), "");
}

}  // namespace
}  // namespace fake_host
