// Real Velmo.Edit processes: a second start hands its link to the running copy, a copy
// started from elsewhere installs itself and hands over to the installed copy, and the
// saves of a document reach its own file on the server across kills and restarts.
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/service_test_fixture.h"
#include "edit/edit_account.h"
#include "edit/edit_registration.h"
#include "platform/folders.h"
#include "platform/executable_path.h"
#include "platform/messages.h"
#include "platform/processes.h"
#include "platform/tests/process_test_support.h"

#include "testservice/sample_content.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using process_test::eventually;

// Running Velmo.Edit processes of this test (others may run beside it).
size_t OwnEditProcesses() {
  size_t n = 0;
  const std::string mark = "VELMO_TEST_ROOT=" + process_test::test_root();
  for (pid_t pid : platform::processes::list_by_name(kEditExeName)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');)
      if (entry == mark) ++n;
  }
  return n;
}

class EditProcesses : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    // The programs started here find no desktop tools: nothing is opened for real.
    setenv("PATH", (process_test::test_root() + "/no-tools").c_str(), 1);
    testservice::ServiceOptions options;
    options.base_path = "/tarvik";
    StartService(options);
    ASSERT_FALSE(HasFatalFailure());
    LockSession()->TemporaryAuthToken.clear();
    tarvik_test::SaveAccount(svc->address(), "alice", "pw-alice");
    docs = svc->files().create_folder(alice.id, 0, "Docs");
  }

  void TearDown() override {
    for (pid_t pid : started)
      if (pid > 0) platform::processes::end_process(pid, std::chrono::seconds(5));
    tarvik_test::ServiceTest::TearDown();
  }

  std::string Link(int64_t id) { return "velmo:" + svc->address() + "/" + std::to_string(id) + ".velmo"; }

  pid_t Start(const std::vector<std::string>& argv) {
    const pid_t pid = platform::processes::start(argv);
    started.push_back(pid);
    return pid;
  }

  std::string Copy(const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(VELMO_EDIT_EXE, to, fs::copy_options::overwrite_existing);
    return to;
  }

  std::string Local(const std::string& name, const std::string& user = "alice") {
    return TempFolder() + "Velmo Edit/" + AccountFolderName(svc->address(), user) + "/Docs/" + name;
  }
  // The copies named Name in the working folder, whatever folder holds them.
  std::vector<std::string> Copies(const std::string& Name) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(TempFolder() + "Velmo Edit", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == Name && it->is_regular_file()) found.push_back(it->path().string());
    return found;
  }
  // The one copy named Name once it holds Content; empty when none comes.
  std::string CopyHolding(const std::string& Name, const std::string& Content) {
    std::string path;
    eventually([&] {
      for (const auto& c : Copies(Name))
        if (process_test::read_file(c) == Content) path = c;
      return !path.empty();
    });
    return path;
  }
  std::string Installed() { return Copy(platform::folders::local_app_data() + "/Velmo Edit/Velmo.Edit"); }
  std::string Content(int64_t id) { return process_test::read_file(svc->files().content_path(id)); }
  bool Ended(pid_t pid) { return eventually([&] { return !platform::processes::is_running(pid); }); }
  static void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }

  bool Downloaded(const std::string& name, const std::string& content) {
    return eventually([&] { return process_test::read_file(Local(name)) == content; });
  }

  int64_t docs = 0;
  std::vector<pid_t> started;
};

TEST_F(EditProcesses, ASecondStartForwardsItsLinkToTheRunningCopy) {
  const int64_t first = svc->files().create_file(alice.id, docs, "first.txt", "one");
  const int64_t second = svc->files().create_file(alice.id, docs, "second.txt", "two");
  const std::string installed = Copy(platform::folders::local_app_data() + "/Velmo Edit/Velmo.Edit");

  const pid_t running = Start({installed, Link(first)});
  ASSERT_GT(running, 0);
  const auto window = platform::processes::wait_for_window("TEditMonitorForm", process_test::patience, running);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(platform::messages::window_process(window), running);
  ASSERT_TRUE(Downloaded("first.txt", "one"));

  // The second start hands over and ends; the running copy fetches the file.
  const pid_t later = Start({installed, Link(second)});
  ASSERT_GT(later, 0);
  EXPECT_TRUE(eventually([&] { return !platform::processes::is_running(later); }));
  EXPECT_TRUE(Downloaded("second.txt", "two"));
  EXPECT_TRUE(platform::processes::is_running(running));
  EXPECT_EQ(platform::messages::find_window("TEditMonitorForm"), window);

  // A start without a link ends at once and changes nothing.
  const pid_t empty = Start({installed});
  EXPECT_TRUE(eventually([&] { return !platform::processes::is_running(empty); }));
  EXPECT_TRUE(platform::processes::is_running(running));
}

TEST_F(EditProcesses, LinksOfCopiesStartedTogetherAreNotLost) {
  const int64_t a = svc->files().create_file(alice.id, docs, "a.txt", "A");
  const int64_t b = svc->files().create_file(alice.id, docs, "b.txt", "B");
  const std::string installed = Copy(platform::folders::local_app_data() + "/Velmo Edit/Velmo.Edit");
  Start({installed, Link(a)});
  Start({installed, Link(b)});
  EXPECT_TRUE(Downloaded("a.txt", "A"));
  EXPECT_TRUE(Downloaded("b.txt", "B"));
  // One copy runs the monitor; the other has ended.
  EXPECT_TRUE(eventually([&] { return OwnEditProcesses() == 1; })) << OwnEditProcesses();
}

TEST_F(EditProcesses, ACopyFromElsewhereInstallsItselfAndHandsOver) {
  const int64_t id = svc->files().create_file(alice.id, docs, "report.txt", "content");
  const std::string downloads = process_test::test_root() + "/Downloads/";
  const std::string setup = Copy(downloads + "Velmo.Edit-setup");

  const pid_t starter = Start({setup, Link(id)});
  ASSERT_GT(starter, 0);
  EXPECT_TRUE(eventually([&] { return !platform::processes::is_running(starter); }));
  // With nothing installed yet, the installed copy is "Velmo.Edit" beside the starter.
  const std::string installed = downloads + "Velmo.Edit";
  EXPECT_TRUE(fs::exists(installed));
  ASSERT_TRUE(Downloaded("report.txt", "content"));
  const auto window = platform::messages::find_window("TEditMonitorForm");
  ASSERT_NE(window, 0u);
  started.push_back(platform::messages::window_process(window));
  EXPECT_NE(platform::messages::window_process(window), starter);
  EXPECT_EQ(platform::executable_path(platform::messages::window_process(window)), installed);
  // The running copy registered itself: App Paths names it.
  EXPECT_TRUE(eventually([&] {
    return RegReadString(platform::Registry::CurrentUser, kEditAppPathsKey, "") == installed;
  }));
}

// The end of the desktop session (SIGTERM, SIGHUP) ends the program as its menu's Exit
// does: in order, with the old files of the working folder cleaned up.
TEST_F(EditProcesses, TheEndOfTheSessionEndsTheProgramAsExitDoes) {
  const std::string installed = Copy(platform::folders::local_app_data() + "/Velmo Edit/Velmo.Edit");
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::string old_file = Local("old-" + std::to_string(signal) + ".txt");
    const std::string new_file = Local("new-" + std::to_string(signal) + ".txt");
    fs::create_directories(fs::path(old_file).parent_path());
    std::ofstream(old_file) << "old";
    std::ofstream(new_file) << "new";
    fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(673));

    const pid_t running = Start({installed});
    ASSERT_GT(running, 0);
    ASSERT_NE(platform::processes::wait_for_window("TEditMonitorForm", process_test::patience, running), 0u);
    ASSERT_EQ(::kill(running, signal), 0);
    EXPECT_TRUE(eventually([&] { return !platform::processes::is_running(running); }));
    // Only an orderly end cleans the working folder; the signal's own action would not.
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(new_file));
  }

  // Also while a transfer waits for the server: its window cannot refuse the end.
  const int64_t id = svc->files().create_file(alice.id, docs, "slow.txt", "slow");
  svc->faults().add("GetFile", {testservice::Fault::stall_until_released()}, "GET");
  const std::string old_file = Local("old-busy.txt");
  std::ofstream(old_file) << "old";
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(673));
  const pid_t busy = Start({installed, Link(id)});
  ASSERT_GT(busy, 0);
  ASSERT_TRUE(eventually([&] { return !svc->log().entries_for("GetFile").empty(); }));
  ASSERT_EQ(::kill(busy, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !platform::processes::is_running(busy); }));
  EXPECT_FALSE(fs::exists(old_file));
  svc->release_stalls();
}

// Saves made just before the end of the session are never lost: they go up before the
// program ends when the server answers, else at the next start; so does a save whose
// upload a kill interrupted.
TEST_F(EditProcesses, ASaveJustBeforeTheSessionEndsIsNeverLost) {
  const std::string installed = Copy(platform::folders::local_app_data() + "/Velmo Edit/Velmo.Edit");
  auto content = [&](int64_t id) { return process_test::read_file(svc->files().content_path(id)); };
  // The program runs with the document open and watched (the lock comes after the watch).
  auto open = [&](const std::string& name, int64_t id) {
    const pid_t pid = Start({installed, Link(id)});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(Downloaded(name, "first"));
    EXPECT_TRUE(eventually([&] { return svc->files().item(id)->locker == alice.id; }));
    return pid;
  };
  auto save = [&](const std::string& name, const std::string& text) {
    std::ofstream(Local(name), std::ios::binary | std::ios::trunc) << text;
  };
  auto ended = [&](pid_t pid) { return eventually([&] { return !platform::processes::is_running(pid); }); };

  // The server answers: the save is there when the program has ended.
  const int64_t a = svc->files().create_file(alice.id, docs, "a.txt", "first", "2024-01-02 03:04:05");
  pid_t running = open("a.txt", a);
  save("a.txt", "saved as the session ended");
  ASSERT_EQ(::kill(running, SIGTERM), 0);
  ASSERT_TRUE(ended(running));
  EXPECT_EQ(content(a), "saved as the session ended");

  // The server does not answer: both saves, the running and the waiting one, go up at the
  // next start.
  const int64_t b = svc->files().create_file(alice.id, docs, "b.txt", "first", "2024-01-02 03:04:05");
  running = open("b.txt", b);
  svc->faults().add("doInitUpload", {testservice::Fault::stall_until_released()});
  const size_t uploadsBefore = svc->log().entries_for("doInitUpload").size();
  save("b.txt", "one");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() > uploadsBefore; }));
  save("b.txt", "two 22");
  ASSERT_EQ(::kill(running, SIGTERM), 0);
  ASSERT_TRUE(ended(running));
  svc->release_stalls();
  EXPECT_EQ(content(b), "first");
  running = Start({installed});
  EXPECT_TRUE(eventually([&] { return content(b) == "two 22"; }));

  // Killed while the upload waits for the server: it goes up at the next start.
  const int64_t c = svc->files().create_file(alice.id, docs, "c.txt", "first", "2024-01-02 03:04:05");
  ASSERT_EQ(::kill(running, SIGTERM), 0);
  ASSERT_TRUE(ended(running));
  running = open("c.txt", c);
  svc->faults().add("doInitUpload", {testservice::Fault::stall_until_released()});
  const size_t uploadsThen = svc->log().entries_for("doInitUpload").size();
  save("c.txt", "saved before the kill");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() > uploadsThen; }));
  ASSERT_EQ(::kill(running, SIGKILL), 0);
  ASSERT_TRUE(ended(running));
  svc->release_stalls();
  Start({installed});
  EXPECT_TRUE(eventually([&] { return content(c) == "saved before the kill"; }));
}

// A save killed with the program before its next look (kill -9 0.3 s after it) goes up at
// the next start, and the document is watched on from there: its next save goes up too.
TEST_F(EditProcesses, ASaveJustBeforeAKillGoesUpAtTheNextStart) {
  const std::string installed = Installed();
  const int64_t id = svc->files().create_file(alice.id, docs, "k.txt", "first", "2024-01-02 03:04:05");
  const pid_t running = Start({installed, Link(id)});
  const std::string local = CopyHolding("k.txt", "first");
  ASSERT_FALSE(local.empty());
  // The lock comes after the document is under watch.
  ASSERT_TRUE(eventually([&] { return svc->files().item(id)->locker == alice.id; }));

  Append(local, " second");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(running, SIGKILL), 0);
  ASSERT_TRUE(Ended(running));

  Start({installed});
  EXPECT_TRUE(eventually([&] { return Content(id) == "first second"; })) << Content(id);
  // Watched on after the restart, without a new link.
  Append(local, " third");
  EXPECT_TRUE(eventually([&] { return Content(id) == "first second third"; })) << Content(id);
}

// Two accounts with a file at one path: each has a copy of its own, and each save goes to
// its own account's file.
TEST_F(EditProcesses, TwoAccountsWithOnePathKeepTheirOwnCopies) {
  const std::string installed = Installed();
  const auto bob = svc->users().add_user("bob", "pw-bob");
  const int64_t bobDocs = svc->files().create_folder(bob.id, 0, "Docs");
  const int64_t bobs = svc->files().create_file(bob.id, bobDocs, "report.txt", "bob's lines", "2024-01-02 03:04:05");
  const int64_t alices = svc->files().create_file(alice.id, docs, "report.txt", "alice's lines", "2024-01-02 03:04:05");

  // Bob's file, with his one-time token.
  const std::string bobsLink = "velmo:" + svc->address() + "/" + std::to_string(bobs) + "," +
                               Base64EncodeText("bob") + "," +
                               Base64EncodeText(svc->users().issue_temporary_token(bob.id)) + ".velmo";
  Start({installed, bobsLink});
  const std::string bobsCopy = CopyHolding("report.txt", "bob's lines");
  ASSERT_FALSE(bobsCopy.empty());
  ASSERT_TRUE(eventually([&] { return svc->files().item(bobs)->locker == bob.id; }));
  Append(bobsCopy, ", saved by bob");
  ASSERT_TRUE(eventually([&] { return Content(bobs) == "bob's lines, saved by bob"; })) << Content(bobs);

  // Alice's file at the same path: her own copy, no question about bob's.
  Start({installed, Link(alices)});
  const std::string alicesCopy = CopyHolding("report.txt", "alice's lines");
  ASSERT_FALSE(alicesCopy.empty()) << "alice's file is not downloaded";
  EXPECT_NE(alicesCopy, bobsCopy);
  ASSERT_TRUE(eventually([&] { return svc->files().item(alices)->locker == alice.id; }));
  Append(alicesCopy, ", saved by alice");
  EXPECT_TRUE(eventually([&] { return Content(alices) == "alice's lines, saved by alice"; })) << Content(alices);
  EXPECT_EQ(Content(bobs), "bob's lines, saved by bob");
  EXPECT_EQ(process_test::read_file(bobsCopy), "bob's lines, saved by bob");
  // Each in its account's folder.
  EXPECT_EQ(bobsCopy, Local("report.txt", "bob"));
  EXPECT_EQ(alicesCopy, Local("report.txt"));
}

// A save that waited for the server when the program was killed goes up at the next
// start over a colleague's newer version: as a new version, the colleague's kept among
// the file's versions, and the user is told.
TEST_F(EditProcesses, ASaveReplayedOverAColleaguesVersionKeepsItAndSaysSo) {
  const std::string installed = Installed();
  const int64_t id = svc->files().create_file(alice.id, docs, "c.txt", "first", "2024-01-02 03:04:05");
  QProcess first;
  first.start(QString::fromStdString(installed), {QString::fromStdString(Link(id))});
  ASSERT_TRUE(first.waitForStarted(30000));
  const std::string local = CopyHolding("c.txt", "first");
  ASSERT_FALSE(local.empty());
  ASSERT_TRUE(eventually([&] { return svc->files().item(id)->locker == alice.id; }));
  svc->faults().add("doInitUpload", {testservice::Fault::stall_until_released()});
  Append(local, " mine");
  ASSERT_TRUE(eventually([&] { return !svc->log().entries_for("doInitUpload").empty(); }));
  first.kill();
  ASSERT_TRUE(first.waitForFinished(30000));
  svc->release_stalls();
  svc->faults().clear();

  // Meanwhile a colleague saves the file.
  ASSERT_TRUE(svc->files().write_content(id, "the colleague's words"));

  QProcess second;
  const std::string errors = process_test::test_root() + "/second.err";
  second.setStandardErrorFile(QString::fromStdString(errors));
  second.start(QString::fromStdString(installed), {});
  ASSERT_TRUE(second.waitForStarted(30000));
  EXPECT_TRUE(eventually([&] { return Content(id) == "first mine"; })) << Content(id);
  // The colleague's version is kept.
  bool kept = false;
  const fs::path versions = svc->options().data_dir / "versions" / std::to_string(id);
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator(); ++it)
      kept = kept || process_test::read_file(it->path().string()) == "the colleague's words";
    return kept;
  }));
  // Told (as a balloon; without a tray it reaches the program's error output).
  EXPECT_TRUE(eventually([&] {
    return process_test::read_file(errors).find("c.txt was uploaded over a newer version on the server") !=
           std::string::npos;
  })) << process_test::read_file(errors);
  EXPECT_NE(process_test::read_file(errors).find("That version is kept in the file's versions."), std::string::npos);
  second.terminate();
  second.waitForFinished(30000);
}

// Saved while the program did not run, then a colleague changed the file, then its link
// opened: the save goes up first, over the colleague's version (kept, and the user told),
// and the document left open is what the server holds, under the lock the link took.
TEST_F(EditProcesses, AnOfflineSaveGoesUpBeforeTheLinkLooksAtTheServer) {
  const std::string installed = Installed();
  const int64_t id = svc->files().create_file(alice.id, docs, "w.txt", "first");
  QProcess first;
  first.start(QString::fromStdString(installed), {QString::fromStdString(Link(id))});
  ASSERT_TRUE(first.waitForStarted(30000));
  const std::string local = CopyHolding("w.txt", "first");
  ASSERT_FALSE(local.empty());
  ASSERT_TRUE(eventually([&] { return svc->files().item(id)->locker == alice.id; }));
  first.terminate();  // the end of the session: Exit
  ASSERT_TRUE(first.waitForFinished(30000));
  Append(local, " and the user's line");
  ASSERT_TRUE(svc->files().write_content(id, "the colleague's words"));

  QProcess second;
  second.start(QString::fromStdString(installed), {QString::fromStdString(Link(id))});
  ASSERT_TRUE(second.waitForStarted(30000));
  EXPECT_TRUE(eventually([&] { return Content(id) == "first and the user's line"; })) << Content(id);
  EXPECT_TRUE(eventually([&] { return svc->files().item(id)->locker == alice.id; }));
  // Settled: the lock stays, and the open document is the server's.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(svc->files().item(id)->locker, alice.id) << "the lock of the open document was released";
  EXPECT_EQ(process_test::read_file(local), Content(id));
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), 1u);
  second.terminate();
  second.waitForFinished(30000);
}

// The link's form <scheme>://<host>/<segment>/.../<file id>, with segments beyond the
// first: opened.
TEST_F(EditProcesses, ALinkWithThreeSegmentsOpensItsFile) {
  const std::string installed = Installed();
  const int64_t id = svc->files().create_file(alice.id, docs, "deep.txt", "deep", "2024-01-02 03:04:05");
  // svc->address() holds the service's own segment ("/tarvik").
  Start({installed, "velmo:" + svc->address() + "/files/view/" + std::to_string(id) + ".velmo"});
  EXPECT_FALSE(CopyHolding("deep.txt", "deep").empty());
}

// The demo's service has no path of its own: its files open by "<address>/api/<id>",
// with the account stored the way scripts/demo.sh stores it.
TEST_F(EditProcesses, TheDemoServicesLinkOpensASampleFile) {
  testservice::ServiceOptions options;
  options.data_dir = tarvik_test::TestDir("demo-service");
  testservice::TestService demo(options);
  ASSERT_TRUE(demo.start());
  const auto user = demo.users().add_user("demo", "demo");
  testservice::add_sample_content(demo, user);
  int64_t welcome = 0;
  const auto root = demo.files().children(user.id, 0);
  ASSERT_TRUE(root.has_value());
  for (const auto& item : *root)
    if (item.name == "Welcome.txt") welcome = item.id;
  ASSERT_NE(welcome, 0);
  tarvik_test::SaveAccount(demo.address(), "demo", "demo");

  Start({Installed(), "velmo:" + demo.address() + "/api/" + std::to_string(welcome)});
  const std::string local = TempFolder() + "Velmo Edit/" + AccountFolderName(demo.address(), "demo") + "/Welcome.txt";
  EXPECT_TRUE(eventually([&] {
    return process_test::read_file(local).rfind("Welcome to the Velmo demo service.", 0) == 0;
  }));
  EXPECT_TRUE(eventually([&] { return demo.files().item(welcome)->locker == user.id; }));
}

}  // namespace
