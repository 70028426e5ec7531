// The LibreOffice extension in a real headless soffice: installed into a private profile
// of an ordinary user (the package manager refuses root), its commands run in Writer,
// Calc and Impress and start the fake Velmo.Dialog through the registered actions add-in.
#include "office/tests/addin_fixture.h"

#include "platform/folders.h"

#include <QProcess>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fake_host {
namespace {

namespace fs = std::filesystem;

class OfficeLibreOffice : public ActionsAddinTest {};

TEST_F(OfficeLibreOffice, WriterCalcAndImpressRunTheCommandsAndTellOfReadOnlyDocuments) {
  if (::geteuid() != 0) GTEST_SKIP() << "installs the extension as the user nobody, which needs root";
  InstallFakeProgram(Folder(), "Velmo.Dialog");
  ASSERT_EQ(Module->Register(), hostmodel::S_OK);  // in the machine hive, which every user reads
  // The drive add-in beside a drive program, registered too.
  AddinModule drive(VELMO_DRIVE_OFFICE_ADDIN, process_test::test_root() + "/drive-addin");
  InstallFakeProgram(drive.Folder(), "Velmo.Drive");
  ASSERT_EQ(drive.Register(), hostmodel::S_OK);
  ::chmod(platform::folders::machine_dir().c_str(), 0755);
  ::chmod(Folder().c_str(), 0755);
  ::chmod(drive.Folder().c_str(), 0755);

  // The user's own folders.
  const std::string user = process_test::test_root() + "/lo-user";
  for (const char* sub : {"", "/.config", "/.cache", "/run", "/starts", "/docs", "/Velmo Cache"}) {
    fs::create_directories(user + sub);
    ::chown((user + sub).c_str(), 65534, 65534);
    ::chmod((user + sub).c_str(), 0700);
  }
  // Read-only documents: one of the service (below "Velmo Cache"), one of the local disk.
  for (const std::string& file : {user + "/Velmo Cache/report.txt", user + "/docs/local.txt"}) {
    std::ofstream(file) << "Velmo\n";
    ::chown(file.c_str(), 65534, 65534);
    ::chmod(file.c_str(), 0444);
  }
  QProcessEnvironment env;
  env.insert("PATH", "/usr/bin:/bin");
  env.insert("HOME", QString::fromStdString(user));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString(user + "/.config"));
  env.insert("XDG_CACHE_HOME", QString::fromStdString(user + "/.cache"));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(user + "/run"));
  env.insert("VELMO_MACHINE_DIR", QString::fromStdString(platform::folders::machine_dir()));
  env.insert("VELMO_FAKE_PROGRAM_LOG", QString::fromStdString(user + "/starts"));
  QProcess smoke;
  smoke.setProcessEnvironment(env);
  smoke.setWorkingDirectory(QString::fromStdString(user));
  smoke.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", VELMO_LO_SMOKE,
                          VELMO_OFFICE_OXT, QString::fromStdString(user + "/profile"),
                          QString::fromStdString(user + "/docs"), "swriter:Velmo.FileSave", "scalc:Velmo.FileOpen",
                          "simpress:Velmo.FileSave", "swriter:Velmo.Unknown",
                          QString::fromStdString("open:" + user + "/Velmo Cache/report.txt"),
                          QString::fromStdString("open:" + user + "/docs/local.txt")});
  ASSERT_TRUE(smoke.waitForFinished(240000)) << "soffice did not end";
  const std::string errors = smoke.readAllStandardError().toStdString();
  EXPECT_EQ(smoke.exitCode(), 0) << errors;
  // A headless office shows its message boxes on standard error.
  const std::string notice =
      "Velmo Drive: The document report.txt is open in read-only mode, because its cloud location has read-only "
      "permissions.";
  EXPECT_NE(errors.find(notice), std::string::npos) << errors;
  EXPECT_EQ(errors.find("local.txt"), std::string::npos) << errors;

  ::setenv("VELMO_FAKE_PROGRAM_LOG", (user + "/starts").c_str(), 1);
  std::vector<Start> starts;
  process_test::eventually([&] {
    starts.clear();
    std::ifstream in(user + "/starts/starts.log");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::size_t begin = 0;
      for (std::size_t end; (end = line.find('\x1f', begin)) != std::string::npos; begin = end + 1)
        fields.push_back(line.substr(begin, end - begin));
      if (!fields.empty()) starts.push_back({fields[0], {fields.begin() + 1, fields.end()}});
    }
    return starts.size() >= 3;
  });
  std::sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.Arguments < b.Arguments; });
  const std::vector<Start> expected{
      {"Velmo.Dialog", {"/openmso1"}},
      {"Velmo.Dialog", {"/savemso0", user + "/docs/doc.swriter"}},
      {"Velmo.Dialog", {"/savemso2", user + "/docs/doc.simpress"}},
  };
  EXPECT_EQ(starts, expected);
}

}  // namespace
}  // namespace fake_host
