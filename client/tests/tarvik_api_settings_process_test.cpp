// The start-up of the library with an installation's defaults file, and settings saved in
// one program reaching the client objects of another, between real processes.
#include "client/aes.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/defaults_file_writer.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace fs = std::filesystem;
using tarvik_test::EncryptDefaultsFile;
using tarvik_test::kBuiltInDefaultsPassphrase;

namespace {

// Shorthand for the current user's hive, which every registry read and write in this file goes to.
constexpr auto HKCU = platform::Registry::CurrentUser;
// The same limit applies to each waitForFinished and to each waitForReadyRead inside nextLine, so
// a child process that hangs fails the test after 30 seconds instead of stopping the run.
constexpr int patience_ms = 30000;  // the machine may be busy with other builds and tests

// Every folder and program copy made below sits under this folder, taken from the environment.
std::string Root() { return std::getenv("VELMO_TEST_ROOT"); }

// A copy of the helper as Folder/Name (folder created).
std::string InstallHelper(const std::string& Folder, const std::string& Name) {
  // The folder is created first so the copy has somewhere to go. overwrite_existing lets a test
  // install the same name twice without an error. The chmod makes the copy executable, and the
  // folder it sits in is the one the tests expect to see as DataFolder.
  fs::create_directories(Folder);
  const std::string copy = Folder + "/" + Name;
  fs::copy_file(VELMO_SETTINGS_HELPER, copy, fs::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

// The session values a program prints after its start.
std::map<std::string, std::string> StartAndDump(const std::string& Program) {
  // EXPECT is used here rather than ASSERT, so a failed start still returns whatever was printed.
  // Lines without an '=', or with '=' first, are skipped. Only the first '=' splits a line, so
  // "Entity=Northwind" gives the key Entity and the value Northwind, and a value that contains '='
  // stays whole.
  QProcess p;
  p.start(QString::fromStdString(Program), {"dump"});
  EXPECT_TRUE(p.waitForFinished(patience_ms));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  std::map<std::string, std::string> values;
  for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
    const qsizetype eq = line.indexOf('=');
    if (eq > 0) values[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
  }
  return values;
}

// Uses CRLF line ends. A comment line and a second section follow the [Default] keys, so the
// start-up reader sees both next to the keys the first test checks.
const std::string InstallationIni =
    "[Default]\r\n"
    "Entity=Northwind\r\n"
    "Endpoint=https://files.northwind.example/api/\r\n"
    "ForceEndpoint=1\r\n"
    "WikiURL=wiki.northwind.example\r\n"
    "SupportEmail=help@northwind.example\r\n"
    "ShowVelmoDAV=1\r\n"
    "AutoUnlock=1\r\n"
    "; the drive's own keys live here too\r\n"
    "[Drive]\r\nLetter=V\r\n";

}  // namespace

TEST(StartUp, InstallationDefaultsComeFromTheEncryptedFile) {
  // This stored address is written first so it can be seen losing to ForceEndpoint, and then
  // coming back once the defaults file is unreadable.
  RegWriteString(HKCU, kTarvikKey, "APIHost", "https://stored.example");
  const std::string dir = Root() + "/install";
  // Putting the process id in the name keeps copies from different test processes apart.
  const std::string program = InstallHelper(dir, "Velmo.P" + std::to_string(::getpid()));
  // The encrypted text is written beside the program with a UTF-8 byte order mark in front and
  // CRLF after it, and the values that come back show start-up accepts both.
  std::ofstream(dir + "/Velmo.Default.ini", std::ios::binary)
      << "\xEF\xBB\xBF" << EncryptDefaultsFile(InstallationIni, kBuiltInDefaultsPassphrase) << "\r\n";
  auto v = StartAndDump(program);
  EXPECT_EQ(v["DataFolder"], dir + "/");
  EXPECT_EQ(v["Entity"], "Northwind");
  EXPECT_EQ(v["ProductLabel"], "Tarvik Ambrel");  // a file without "Label"
  EXPECT_EQ(v["DefaultEndpoint"], "https://files.northwind.example/api/");
  EXPECT_EQ(v["Address"], "https://files.northwind.example");  // forced over the stored one
  EXPECT_EQ(v["ServerHost"], "files.northwind.example");
  EXPECT_EQ(v["WikiURL"], "http://wiki.northwind.example");
  EXPECT_EQ(v["SupportEmail"], "help@northwind.example");
  EXPECT_EQ(v["ShowVelmoDAV"], "1");
  EXPECT_EQ(v["AutoUnlock"], "1");

  // Damaged: cut in the middle of the cipher text. The built-in defaults stay, silently.
  const std::string whole = EncryptDefaultsFile(InstallationIni, kBuiltInDefaultsPassphrase);
  // trunc replaces the good file with the first half of the base64 text, with no byte order mark.
  std::ofstream(dir + "/Velmo.Default.ini", std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
  v = StartAndDump(program);
  EXPECT_EQ(v["Entity"], "Tarvik");
  EXPECT_EQ(v["ProductLabel"], "Tarvik Ambrel Apps");
  EXPECT_EQ(v["DefaultEndpoint"], kBuiltInEndpoint);
  // With the file unreadable, the stored address written at the start is used again.
  EXPECT_EQ(v["Address"], "https://stored.example");
  EXPECT_EQ(v["ShowVelmoDAV"], "1");
  EXPECT_EQ(v["AutoUnlock"], "0");
}

TEST(StartUp, DialogTakesItsDataFolderFromItsAppPathsEntry) {
  const std::string installed = Root() + "/installed";
  fs::create_directories(installed);
  // The defaults file is placed in a folder that holds no program of its own.
  std::ofstream(installed + "/Velmo.Default.ini", std::ios::binary)
      << EncryptDefaultsFile("[Default]\nEntity=FromAppPaths\n", kBuiltInDefaultsPassphrase);
  // The entry's default value names a program path inside that folder, and only the folder part of
  // the path matters to the expectations that follow.
  RegWriteString(HKCU, kDialogAppPathsKey, "", installed + "/Velmo.Dialog");

  // The copy runs from another folder, yet its data folder and defaults file come from the
  // registered path.
  auto v = StartAndDump(InstallHelper(Root() + "/elsewhere", "Velmo.Dialog"));
  EXPECT_EQ(v["DataFolder"], installed + "/");
  EXPECT_EQ(v["DefaultsFileName"], installed + "/Velmo.Default.ini");
  EXPECT_EQ(v["Entity"], "FromAppPaths");

  // Only the program of exactly that name; and only when the named folder exists.
  v = StartAndDump(InstallHelper(Root() + "/elsewhere", "velmo.dialog"));
  // A name that differs only in case does not match the entry, so the program keeps its own
  // folder.
  EXPECT_EQ(v["DataFolder"], Root() + "/elsewhere/");
  // Now the registered path names a folder that was never created, and the correctly named program
  // falls back to its own folder.
  RegWriteString(HKCU, kDialogAppPathsKey, "", Root() + "/gone/Velmo.Dialog");
  v = StartAndDump(InstallHelper(Root() + "/elsewhere", "Velmo.Dialog"));
  EXPECT_EQ(v["DataFolder"], Root() + "/elsewhere/");
}

TEST(Broadcasts, SavedSettingsReachAClientInAnotherProgram) {
  // The library is initialised in this process so the saves below send their broadcasts from here.
  InitializeTarvikAPI();
  QProcess other;
  // The child is started with "listen". It is expected to print "ready" first and then one line
  // for each broadcast it hears.
  other.start(QString::fromStdString(InstallHelper(Root() + "/listener", "Velmo.Listener")), {"listen"});
  // Waits until a whole line has arrived. On a timeout it returns a text carrying the child's
  // error output, so the comparison fails with a reason instead of blocking.
  auto nextLine = [&]() -> std::string {
    while (!other.canReadLine())
      if (!other.waitForReadyRead(patience_ms)) return "(nothing: " + other.readAllStandardError().toStdString() + ")";
    return other.readLine().trimmed().toStdString();
  };
  // ASSERT stops the test here because saves made before the child is listening would go unheard.
  ASSERT_EQ(nextLine(), "ready");

  TLoginInfo info;
  info.Address = "files.example.net/api";
  info.UserName = "carol";
  info.Password = "pw-carol";
  SaveLoginInfo(info);
  EXPECT_EQ(nextLine(), "signin carol https://files.example.net");

  info.UserName.clear();
  info.Password.clear();
  SaveLoginInfo(info);
  // The empty user name leaves two spaces between the words.
  EXPECT_EQ(nextLine(), "signout  https://files.example.net");

  {
    // The braces end the session lock before SaveInternetSettings is called.
    auto s = LockSession();
    s->InternetConnection.AccessType = atProxy;
    s->InternetConnection.Proxy = {"proxy.example.net", "8080", true, "dave", "pw-dave"};
  }
  SaveInternetSettings();
  EXPECT_EQ(nextLine(), "connect proxy.example.net dave");

  // The child is ended here, and the wait lets it finish before the QProcess object goes away.
  other.kill();
  other.waitForFinished(patience_ms);
}
