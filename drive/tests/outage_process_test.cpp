// Outages between real processes: Velmo.Drive (with Velmo.Drive.Uploader beside it) on
// the test service while the service is paused (it takes requests and answers none) or
// stopped and started again, and while the upload program is killed. Nothing hangs past
// the stall limit, edits of cached documents go on at local speed once the silence is
// known, and every save made meanwhile reaches the service afterwards with no restart and
// no click.
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"
#include "client/velmoapps_common.h"
#include "platform/processes.h"
#include "drive/tests/drive_program_fixture.h"
#include "drive/tests/mount_test_support.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process_test::eventually;
using process_test::lines_of;

namespace {

using drive_test::MountInfoOf;
using drive_test::WriteThrough;

constexpr int patience_ms = 60000;
constexpr std::chrono::seconds long_patience{90};

// A child process with its standard output and error in a file; waited for with a limit.
struct Child {
  pid_t pid = -1;
  std::string output;

  explicit Child(std::vector<std::string> Args, const std::string& Output) : output(Output) {
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : Args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // The wait status, or nullopt when the child did not end within Limit.
  // Runs Command with /bin/sh.
  static Child Shell(const std::string& Command, const std::string& Output) {
    return Child({"/bin/sh", "-c", Command}, Output);
  }
  std::optional<int> Wait(std::chrono::milliseconds Limit) {
    const auto end = std::chrono::steady_clock::now() + Limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Child() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class OutageProcess : public drive_test::DriveProgramTest {
 protected:
  void SetUp() override {
    DriveProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto unlisted = svc->files().create_folder(alice, projects, "Unlisted");
    svc->files().create_file(alice, unlisted, "inner.txt", "inside\n");
    // A short stall limit for every request of the drive and the upload program.
    RegWriteString(platform::Registry::CurrentUser, kInternetSettingsKey, "StallTimeout", "2");
    Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  }

  void TearDown() override {
    if (svc) {
      SetPaused(false);
      std::string error;
      svc->start(&error);  // when a test left it stopped
    }
    DriveProgramTest::TearDown();
  }

  void StartDrive() { DriveProgramTest::StartDrive(long_patience); }

  void SetPaused(bool Paused) {
    auto conditions = svc->conditions();
    conditions.paused = Paused;
    svc->set_conditions(conditions);
  }
};

}  // namespace

TEST_F(OutageProcess, AListingOfAPausedServiceEndsWithItsKilledCallerAndFailsAfterTheShortLimit) {
  // Long enough that a caller let go at once is told from one let go by the stall limit.
  RegWriteString(platform::Registry::CurrentUser, kInternetSettingsKey, "StallTimeout", "8");
  StartDrive();
  const std::string output = process_test::test_root() + "/ls.out";

  SetPaused(true);
  const auto listed = svc->log().entries_for("getFolderContents").size();
  {
    Child ls({"/bin/ls", mount + "/Unlisted"}, output);
    // The listing has reached the service, which answers nothing.
    ASSERT_TRUE(eventually([&] { return svc->log().entries_for("getFolderContents").size() > listed; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(ls.Wait(0ms)) << "the listing did not wait for the service";
    const auto killed = std::chrono::steady_clock::now();
    ::kill(ls.pid, SIGKILL);
    const auto status = ls.Wait(10s);
    ASSERT_TRUE(status) << "the killed ls still waits for the drive";
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 4s);
  }

  // Still paused: a new listing fails once the short limit (3 s) has passed, well before
  // the stall limit (8 s).
  {
    const auto started = std::chrono::steady_clock::now();
    Child ls({"/bin/ls", mount + "/Unlisted"}, output);
    const auto status = ls.Wait(60s);
    ASSERT_TRUE(status) << "the listing hangs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_NE(process_test::read_file(output).find("Input/output error"), std::string::npos)
        << process_test::read_file(output);
  }

  // So does a new folder, and the log says why.
  EXPECT_EQ(::mkdir((mount + "/New folder").c_str(), 0755), -1);
  EXPECT_EQ(errno, EIO);
  const std::string errors = LogsFolder() + "/Velmo.Drive.00.error.log";
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : lines_of(errors))
      if (line.find("Could not create \\New folder. The server could not be reached") != std::string::npos) return true;
    return false;
  })) << process_test::read_file(errors);

  // The service answers again: so does the drive.
  SetPaused(false);
  std::set<std::string> names;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    names.clear();
    for (const auto& entry : fs::directory_iterator(mount + "/Unlisted", ec)) names.insert(entry.path().filename().string());
    return !ec && names.count("inner.txt");
  }, long_patience));
  EXPECT_EQ(::mkdir((mount + "/New folder").c_str(), 0755), 0);
}

// A path quoted for /bin/sh.
std::string Quoted(const std::string& Path) { return "'" + Path + "'"; }

TEST_F(OutageProcess, EditsOfCachedDocumentsGoOnWhileTheServiceIsPausedAndArriveAfterwards) {
  const auto HKCU = platform::Registry::CurrentUser;
  RegWriteString(HKCU, kInternetSettingsKey, "StallTimeout", "8");
  RegWriteString(HKCU, kInternetSettingsKey, "ShortStallTimeout", "3");
  constexpr auto shortLimit = 3s;
  constexpr int kDocs = 5;
  auto name = [](int i) { return "Doc" + std::to_string(i) + ".txt"; };
  auto first = [](int i) { return "line " + std::to_string(i) + "\n"; };
  for (int i = 0; i < kDocs; ++i) svc->files().create_file(alice, projects, name(i), first(i));
  StartDrive();
  auto path = [&](const std::string& Name) { return mount + "/" + Name; };
  for (int i = 0; i < kDocs; ++i) ASSERT_EQ(process_test::read_file(path(name(i))), first(i));

  // Read more than 10 seconds ago: an open would check each with the server.
  std::this_thread::sleep_for(11s);
  SetPaused(true);
  const std::string output = process_test::test_root() + "/edit.out";
  // Runs Command; its exit code, or -1 when it did not end within Limit.
  auto run = [&](const std::string& Command, std::chrono::milliseconds Limit) {
    Child child = Child::Shell(Command, output);
    const auto status = child.Wait(Limit);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  };

  // The first edit finds the silence within the short limit; the others ask nothing.
  for (int i = 0; i < kDocs; ++i)
    EXPECT_EQ(run("echo added >> " + Quoted(path(name(i))), i == 0 ? shortLimit + 2s : 2s), 0)
        << name(i) << ": " << process_test::read_file(output);
  // cp over another document (an O_TRUNC open of a cached copy) and a safe-save through
  // a new file (sed -i): both are local until the upload.
  EXPECT_EQ(run("cp " + Quoted(path(name(0))) + " " + Quoted(path(name(1))), 2s), 0) << process_test::read_file(output);
  EXPECT_EQ(run("sed -i s/line/LINE/ " + Quoted(path(name(2))), 2s), 0) << process_test::read_file(output);

  // What needs the server fails within the short limit: a folder never listed, the first
  // read of a file not in the cache. A Ctrl+C of a caller waiting for it ends it at once.
  {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(run("ls " + Quoted(path("Unlisted")), shortLimit + 2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, shortLimit + 2s);
    EXPECT_NE(process_test::read_file(output).find("Input/output error"), std::string::npos)
        << process_test::read_file(output);
  }
  {
    Child cat({"/bin/cat", path("Plan.md")}, output);
    ASSERT_TRUE(eventually([&] { return !svc->log().entries_for("GetFile").empty(); }));
    ::kill(cat.pid, SIGINT);
    const auto status = cat.Wait(1500ms);
    ASSERT_TRUE(status) << "the interrupted cat still waits for the drive";
    EXPECT_TRUE(WIFSIGNALED(*status) || WEXITSTATUS(*status) != 0);
  }
  {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(run("cat " + Quoted(path("Plan.md")), shortLimit + 2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, shortLimit + 2s);
  }

  // The service answers again: a new listing and a first read work within 15 s, and
  // every edit arrives with its bytes.
  SetPaused(false);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return run("ls " + Quoted(path("Unlisted")) + " && cat " + Quoted(path("Plan.md")), 10s) == 0; },
                         15s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 15s);
  for (int i = 0; i < kDocs; ++i) {
    const std::string expected = i == 1 ? first(0) + "added\n" : i == 2 ? "LINE 2\nadded\n" : first(i) + "added\n";
    EXPECT_TRUE(eventually([&] { return ServiceHolds(name(i), expected); }, long_patience)) << name(i);
  }

  // The change of state is logged once each way.
  const std::string logs = LogsFolder() + "/Velmo.Drive.00.";
  EXPECT_TRUE(eventually([&] { return lines_of(logs + "server.answers.log").size() == 1; }))
      << process_test::read_file(logs + "server.answers.log");
  EXPECT_EQ(lines_of(logs + "server.silent.log").size(), 1u) << process_test::read_file(logs + "server.silent.log");
}

TEST_F(OutageProcess, SavesMadeWhileTheServiceIsDownArriveAfterItComesBack) {
  StartDrive();
  constexpr int kFiles = 12;
  auto name = [](int i) { return "Note" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(WriteThrough(mount + "/" + name(i), "first " + std::to_string(i)));
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(eventually([&] { return ServiceHolds(name(i), "first " + std::to_string(i)); }, long_patience));

  // Down for a while: a burst of saves, and after their uploads failed one more save.
  svc->stop();
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(WriteThrough(mount + "/" + name(i), "second " + std::to_string(i)));
  const std::string failed = LogsFolder() + "/Velmo.Drive.Uploader.00.upload.failed.log";
  ASSERT_TRUE(eventually([&] { return process_test::read_file(failed).find(name(0)) != std::string::npos; },
                         long_patience));
  ASSERT_TRUE(WriteThrough(mount + "/" + name(0), "third 0"));
  std::this_thread::sleep_for(3s);
  std::string error;
  ASSERT_TRUE(svc->start(&error)) << error;

  // Within the retry schedule (the first pause is 10 s), with no restart and no click.
  for (int i = 0; i < kFiles; ++i) {
    const std::string latest = i == 0 ? "third 0" : "second " + std::to_string(i);
    EXPECT_TRUE(eventually([&] { return ServiceHolds(name(i), latest); }, long_patience)) << name(i);
  }
}

TEST_F(OutageProcess, AnUploadWhoseProgramWasKilledIsFinishedWithoutANewSave) {
  StartDrive();
  // Uploads go slowly, so that the kill comes while one runs.
  auto conditions = svc->conditions();
  conditions.rate_up = 256 * 1024;
  svc->set_conditions(conditions);
  // More than the socket buffers on both ends of a loopback connection take in (up to
  // 4 MiB sent and 32 MiB received here): a smaller body is all in the service's buffers
  // before the kill, and its upload completes without the program.
  const std::string content = "large " + std::string(48 * 1024 * 1024, 'L');
  ASSERT_TRUE(WriteThrough(mount + "/Large.bin", content));
  ASSERT_TRUE(eventually([&] { return !svc->log().entries_for("doInitUpload").empty(); }, long_patience));
  std::this_thread::sleep_for(1500ms);
  const auto uploaders = Uploaders();
  ASSERT_EQ(uploaders.size(), 1u);
  ASSERT_EQ(::kill(uploaders[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return Uploaders().empty() || Uploaders()[0] != uploaders[0]; }));
  EXPECT_FALSE(ServiceHolds("Large.bin", content));
  conditions.rate_up = 0;
  svc->set_conditions(conditions);

  // The drive starts it again, and it finishes the upload from its saved queue.
  EXPECT_TRUE(eventually([&] { return !Uploaders().empty(); }, 30s)) << "the upload program was not started again";
  EXPECT_TRUE(eventually([&] { return ServiceHolds("Large.bin", content); }, long_patience));
}

namespace {

// What the service holds at Name in Folder: its id and content, or nullopt.
std::optional<std::pair<std::int64_t, std::string>> HeldAt(testservice::TestService& Svc, const std::string& Owner,
                                                            std::int64_t Folder, const std::string& Name) {
  auto items = Svc.files().children(Owner, Folder);
  if (!items) return std::nullopt;
  for (const auto& item : *items)
    if (item.name == Name && !item.folder)
      return std::make_pair(item.id, process_test::read_file(Svc.files().content_path(item.id)));
  return std::nullopt;
}

}  // namespace

TEST_F(OutageProcess, EditorsSavesOfCachedDocumentsRunLocallyWhileTheServiceIsPausedAndKeepTheirItems) {
  const auto HKCU = platform::Registry::CurrentUser;
  RegWriteString(HKCU, kInternetSettingsKey, "StallTimeout", "60");
  RegWriteString(HKCU, kInternetSettingsKey, "ShortStallTimeout", "3");
  constexpr auto answerWithin = 5s;
  const std::int64_t sedId = svc->files().create_file(alice, projects, "sed.txt", "alpha\n");
  const std::int64_t vimId = svc->files().create_file(alice, projects, "vim.txt", "alpha\n");
  const std::int64_t sub = svc->files().create_folder(alice, projects, "Sub");
  const std::int64_t deepId = svc->files().create_file(alice, sub, "deep.txt", "d\n");
  svc->files().create_file(alice, projects, "stuck.txt", "s\n");
  svc->files().create_file(alice, projects, "moved.txt", "m\n");
  StartDrive();
  auto path = [&](const std::string& Name) { return mount + "/" + Name; };
  for (const char* name : {"sed.txt", "vim.txt", "Sub/deep.txt", "stuck.txt", "moved.txt"})
    ASSERT_FALSE(process_test::read_file(path(name)).empty()) << name;

  // The drive starts again: its cache keeps the copies, Sub is not listed since.
  drive->terminate();
  ASSERT_TRUE(drive->waitForFinished(patience_ms));
  ASSERT_TRUE(eventually([&] { return MountInfoOf(mount).empty(); }));
  StartDrive();
  SetPaused(true);

  const std::string output = process_test::test_root() + "/editors.out";
  // Runs Command in the mount; its exit code and the time it took (exit -1: still running
  // after a minute, then killed).
  auto run = [&](const std::string& Command) {
    const auto start = std::chrono::steady_clock::now();
    Child child = Child::Shell("cd " + Quoted(mount) + " && " + Command, output);
    const auto status = child.Wait(60s);
    const auto took = std::chrono::steady_clock::now() - start;
    const int code = !status ? -1 : WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    return std::make_pair(code, took);
  };
  auto expectSave = [&](const std::string& Command) {
    const auto [code, took] = run(Command);
    EXPECT_EQ(code, 0) << Command << ": " << process_test::read_file(output);
    EXPECT_LT(took, answerWithin) << Command;
  };

  expectSave("sed -i s/alpha/beta/ sed.txt");
  // vim with its swap file beside the document, and a save that moves the document aside.
  expectSave("vim -Es -u NONE -i NONE -c 'set nocompatible backupcopy=no writebackup' -c '%s/alpha/gamma/' -c wq vim.txt");
  expectSave("echo appended >> Sub/deep.txt");
  EXPECT_EQ(process_test::read_file(path("sed.txt")), "beta\n");
  EXPECT_EQ(process_test::read_file(path("vim.txt")), "gamma\n");
  EXPECT_EQ(process_test::read_file(path("Sub/deep.txt")), "d\nappended\n");

  // A delete of a document whose upload cannot go on, and a rename after an append: each
  // answers within the short limit, done or refused, and never waits for the upload.
  expectSave("echo more >> stuck.txt");
  expectSave("echo more >> moved.txt");
  const auto [rmCode, rmTook] = run("rm stuck.txt");
  EXPECT_LT(rmTook, answerWithin) << "rm: " << process_test::read_file(output);
  const auto [mvCode, mvTook] = run("mv moved.txt moved-renamed.txt");
  EXPECT_LT(mvTook, answerWithin) << "mv: " << process_test::read_file(output);
  EXPECT_EQ(fs::exists(path("stuck.txt")), rmCode != 0) << "the drive shows what rm answered";
  EXPECT_EQ(fs::exists(path("moved-renamed.txt")), mvCode == 0) << "the drive shows what mv answered";

  // After the pause the server holds what the user left, each save on its document's item.
  SetPaused(false);
  auto holds = [&](std::int64_t Folder, const std::string& Name, const std::string& Content) {
    return eventually([&] {
      const auto held = HeldAt(*svc, alice, Folder, Name);
      return held && held->second == Content;
    }, long_patience);
  };
  EXPECT_TRUE(holds(projects, "sed.txt", "beta\n"));
  EXPECT_TRUE(holds(projects, "vim.txt", "gamma\n"));
  EXPECT_TRUE(holds(sub, "deep.txt", "d\nappended\n"));
  EXPECT_EQ(HeldAt(*svc, alice, projects, "sed.txt")->first, sedId) << "sed -i kept the document's item";
  EXPECT_EQ(HeldAt(*svc, alice, projects, "vim.txt")->first, vimId) << "vim kept the document's item";
  EXPECT_EQ(HeldAt(*svc, alice, sub, "deep.txt")->first, deepId);
  // Refused: the server keeps the document with its edit; done: as the user left it.
  if (rmCode != 0) {
    EXPECT_TRUE(holds(projects, "stuck.txt", "s\nmore\n"));
  } else {
    EXPECT_TRUE(eventually([&] { return !HeldAt(*svc, alice, projects, "stuck.txt"); }, long_patience));
  }
  const std::string mvName = mvCode == 0 ? "moved-renamed.txt" : "moved.txt";
  EXPECT_TRUE(holds(projects, mvName, "m\nmore\n")) << mvName;
  EXPECT_FALSE(HeldAt(*svc, alice, projects, mvCode == 0 ? "moved.txt" : "moved-renamed.txt").has_value());
  // No temporary file of the editors reached the server.
  std::set<std::string> names;
  const auto children = svc->files().children(alice, projects);
  ASSERT_TRUE(children);
  for (const auto& item : *children) names.insert(item.name);
  for (const auto& name : names)
    EXPECT_TRUE(name == "Plan.md" || name == "Unlisted" || name == "Sub" || name.find(".txt") == name.size() - 4)
        << "left on the server: " << name;
}

namespace {

// The names in a folder of the mount, or nullopt when it cannot be listed.
std::optional<std::set<std::string>> NamesIn(const std::string& Folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(Folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.insert(it->path().filename().string());
  if (ec) return std::nullopt;
  return names;
}

// The id of the folder Name in Folder on the service (0 none).
std::int64_t FolderOn(testservice::TestService& Svc, const std::string& Owner, std::int64_t Folder,
                      const std::string& Name) {
  for (const auto& item : Svc.files().children(Owner, Folder).value_or(std::vector<testservice::Item>{}))
    if (item.name == Name && item.folder) return item.id;
  return 0;
}

}  // namespace

// kill -9 of the drive, then a start after which the service is paused before the drive
// lists anything: every folder the drive had listed lists as before, also those that hold
// no cached copy (made on the drive and empty, empty on the server, holding only a
// folder), and a save into such a folder works and reaches the service once it answers.
TEST_F(OutageProcess, ADriveStartedWhileTheServiceIsPausedListsEveryFolderItHadListed) {
  svc->files().create_folder(alice, projects, "Empty");
  const auto outer = svc->files().create_folder(alice, projects, "Outer");
  const auto inner = svc->files().create_folder(alice, outer, "Inner");
  svc->files().create_file(alice, inner, "deep.txt", "deep\n");
  StartDrive();
  ASSERT_EQ(process_test::read_file(mount + "/Plan.md"), "# Plan\n");
  ASSERT_EQ(::mkdir((mount + "/Made").c_str(), 0755), 0) << strerror(errno);
  const std::vector<std::string> folders = {"", "Empty", "Made", "Outer", "Outer/Inner"};
  std::map<std::string, std::set<std::string>> before;
  for (const auto& folder : folders) {
    auto names = NamesIn(mount + "/" + folder);
    ASSERT_TRUE(names) << folder;
    before[folder] = *names;
  }
  ASSERT_EQ(before[""], (std::set<std::string>{"Empty", "Made", "Outer", "Plan.md", "Unlisted"}));
  ASSERT_EQ(before["Outer"], std::set<std::string>{"Inner"});
  ASSERT_EQ(before["Outer/Inner"], std::set<std::string>{"deep.txt"});
  ASSERT_TRUE(before["Empty"].empty() && before["Made"].empty());
  const auto made = FolderOn(*svc, alice, projects, "Made");
  ASSERT_NE(made, 0);
  const auto empty = FolderOn(*svc, alice, projects, "Empty");
  // What the drive keeps is written at once; a moment for its disk.
  std::this_thread::sleep_for(500ms);

  StopDrive(true);
  // Signed in and mounted; nothing in the mount is looked at before the pause.
  drive = std::make_unique<QProcess>();
  drive->setProcessChannelMode(QProcess::ForwardedChannels);
  drive->start(QString::fromStdString(folder + "/Velmo.Drive"), {"/tray"});
  ASSERT_TRUE(drive->waitForStarted(patience_ms));
  ASSERT_TRUE(eventually([&] { return !MountInfoOf(mount).empty(); }, long_patience));
  SetPaused(true);
  for (const auto& folder : folders) {
    const auto names = NamesIn(mount + "/" + folder);
    EXPECT_TRUE(names) << "\"" << folder << "\" cannot be listed";
    if (names) {
      EXPECT_EQ(*names, before[folder]) << "\"" << folder << "\"";
    }
  }
  // What the server has is never answered "not there".
  struct stat st {};
  EXPECT_EQ(::stat((mount + "/Outer/Inner/deep.txt").c_str(), &st), 0) << strerror(errno);
  errno = 0;
  EXPECT_EQ(::rmdir((mount + "/Empty").c_str()), -1);
  EXPECT_EQ(errno, EIO) << "rmdir was told: " << strerror(errno);
  // Saves into folders that hold no cached copy.
  ASSERT_TRUE(WriteThrough(mount + "/Made/saved.txt", "saved while paused\n")) << strerror(errno);
  ASSERT_TRUE(WriteThrough(mount + "/Empty/note.txt", "note\n")) << strerror(errno);
  EXPECT_EQ(process_test::read_file(mount + "/Made/saved.txt"), "saved while paused\n");

  SetPaused(false);
  auto holds = [&](std::int64_t Folder, const std::string& Name, const std::string& Content) {
    return eventually([&] {
      const auto held = HeldAt(*svc, alice, Folder, Name);
      return held && held->second == Content;
    }, long_patience);
  };
  EXPECT_TRUE(holds(made, "saved.txt", "saved while paused\n"));
  EXPECT_TRUE(holds(empty, "note.txt", "note\n"));
  EXPECT_TRUE(FolderOn(*svc, alice, projects, "Empty")) << "the refused rmdir reached the service";
}
