// The edit cycle against the local test service: a link downloads, opens and locks the
// file; each save is uploaded once as a time-stamped snapshot and releases the user's
// lock; links to another server never get the stored account.
#include "client/aes.h"
#include "edit/tests/edit_cycle_fixture.h"

#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

TEST_F(EditCycle, ALinkDownloadsOpensAndLocksTheFile) {
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());

  EXPECT_EQ(process_test::read_file(local), "first");
  EXPECT_EQ(opener->opened, std::vector<std::string>{local});
  EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
  EXPECT_EQ(fs::status(local).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The copy carries the server's time, so that the download is not taken for a save.
  tm t{};
  strptime("2024-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", &t);
  struct stat st {};
  ::stat(local.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, timegm(&t));
  EXPECT_EQ(Locker(), alice.id);
  EXPECT_TRUE(Balloon("report.txt has been locked."));
  EXPECT_TRUE(Logged("Downloaded report.txt [modified "));
  EXPECT_EQ(Calls(*svc, "lockFile"), 1u);

  // Opened again while its application holds it: nothing is downloaded, the file is opened
  // once more, and the lock the user holds is not taken again.
  write_file(Home() + "/Docs/.~lock.report.txt#", "x");
  svc->files().write_content(file_id, "changed on the server");
  const size_t downloads = Calls(*svc, "GetFile");
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(local), "first");
  EXPECT_EQ(opener->opened.size(), 2u);
  EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
  EXPECT_EQ(Calls(*svc, "GetFile"), downloads);
  EXPECT_EQ(Calls(*svc, "lockFile"), 1u);
}

TEST_F(EditCycle, ANewerLocalCopyIsOverwrittenOnlyWhenTheUserSaysSo) {
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  const size_t downloads = Calls(*svc, "GetFile");

  // The same time to the second: opened without a download and without a question.
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "GetFile"), downloads);
  EXPECT_EQ(prompts->call_count(), prompts->calls().size());
  for (const auto& c : prompts->calls()) EXPECT_NE(c.kind, platform::ScriptedPrompts::Kind::Message);

  // Saved after the server's time: No keeps the local copy, which is the user's newest
  // edit and goes up; Yes downloads over it.
  write_file(local, "local edit");
  prompts->answer_message(platform::MessageResult::No);
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(local), "local edit");
  EXPECT_EQ(Calls(*svc, "GetFile"), downloads);
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "local edit");
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);
  EXPECT_EQ(Locker(), "0") << "the upload releases the lock, as every save's does";
  // Nothing else to go up: the upload was the save.
  clock->Advance(std::chrono::seconds(5));
  monitor->ScanEditedFiles();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);

  write_file(local, "another local edit");
  SetLastWrite(::time(nullptr) + 60);
  prompts->answer_message(platform::MessageResult::Yes);
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(local), "local edit");
  EXPECT_GT(Calls(*svc, "GetFile"), downloads);
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);
  EXPECT_EQ(opener->opened.size(), 4u);
  EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
  size_t questions = 0;
  for (const auto& c : prompts->calls())
    if (c.kind == platform::ScriptedPrompts::Kind::Message) {
      ++questions;
      EXPECT_EQ(c.text, "A newer local file with the same name was found.\r\rWould you want to overwrite the existing file?");
      // A hasty Return must not throw the local edits away.
      EXPECT_EQ(c.buttons, platform::MessageButtons::YesNoDefaultNo);
    }
  EXPECT_EQ(questions, 2u);
}

TEST_F(EditCycle, EachSaveIsUploadedOnceAsASnapshotAndReleasesTheLock) {
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  ASSERT_EQ(Locker(), alice.id);

  // The download itself is no save.
  clock->Advance(std::chrono::seconds(5));
  monitor->ScanEditedFiles();
  EXPECT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 0u);

  Save("second");
  const TDateTime saved = clock->Now();
  monitor->ScanEditedFiles();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "second");
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);
  EXPECT_EQ(Locker(), "0");
  EXPECT_EQ(Calls(*svc, "unlockFile"), 1u);
  EXPECT_TRUE(Balloon("report.txt has been unlocked."));
  EXPECT_TRUE(Logged("Uploaded report.txt [modified "));
  // The snapshot lies beside the file, named by the time of the upload.
  std::vector<std::string> snapshots;
  for (const auto& e : fs::directory_iterator(Home() + "/Docs"))
    if (e.path().filename() != "report.txt") snapshots.push_back(e.path().filename().string());
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0], fs::path(SnapshotFileName(local, saved)).filename().string());
  EXPECT_EQ(process_test::read_file(Home() + "/Docs/" + snapshots[0]), "second");

  // No change since: nothing more.
  clock->Advance(std::chrono::seconds(5));
  monitor->ScanEditedFiles();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);

  // Two saves within one interval: one upload. The lock is already released: no unlock.
  write_file(local, "third, draft");
  Save("third");
  monitor->ScanEditedFiles();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 2u);
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "third");
  EXPECT_EQ(Calls(*svc, "unlockFile"), 1u);

  // A time in the future waits until the clock passes it.
  write_file(local, "fourth");
  SetLastWrite(DateTimeToUnix(clock->Now()) + 8);
  clock->Advance(std::chrono::seconds(5));
  monitor->ScanEditedFiles();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 2u);
  clock->Advance(std::chrono::seconds(5));
  monitor->ScanEditedFiles();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 3u);
  // Each upload knows what the one before it left on the server: none went over another
  // version.
  EXPECT_FALSE(Logged("Uploaded over a newer version"));
}

TEST_F(EditCycle, ScansSkipNamesThatAreNeverUploadedAndStopWhileAsleep) {
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  const std::string office = Home() + "/Docs/~$report.txt";
  write_file(office, "x");
  monitor->EditedFiles.push_back(office);
  monitor->EditedFiles.push_back(Home() + "/Docs/gone.txt");

  monitor->tmScan->start();
  monitor->Suspend();
  EXPECT_FALSE(monitor->tmScan->isActive());
  monitor->Resume();
  EXPECT_TRUE(monitor->tmScan->isActive());
  monitor->tmScan->stop();

  Save("saved");
  SetLastWrite(DateTimeToUnix(clock->Now()) - 2);
  timespec times[2]{};
  times[0].tv_sec = times[1].tv_sec = DateTimeToUnix(clock->Now()) - 2;
  ::utimensat(AT_FDCWD, office.c_str(), times, 0);
  monitor->ScanEditedFiles();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);
  EXPECT_EQ(svc->log().entries_for("doInitUpload")[0].arguments.at(0), "Docs/report.txt");
}

TEST_F(EditCycle, ALinkToAnotherServerNeverReceivesTheStoredAccount) {
  testservice::ServiceOptions options;
  options.base_path = "/other";
  options.data_dir = tarvik_test::TestDir("foreign");
  testservice::TestService foreign(options);
  ASSERT_TRUE(foreign.start());
  const auto mallory = foreign.users().add_user("mallory", "pw-mallory");
  const int64_t bait = foreign.files().create_file(mallory.id, 0, "bait.txt", "bait", "2024-01-01 00:00:00");

  // Without a token the user is asked; No refuses the link and nothing reaches that server.
  prompts->answer_message(platform::MessageResult::No);
  monitor->AddEditedFile(Link(foreign, bait, "alice"));
  ASSERT_TRUE(TransfersDone());
  EXPECT_TRUE(foreign.log().entries().empty());
  EXPECT_EQ(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIHost"), svc->address());
  EXPECT_TRUE(Logged("Link refused: "));

  // The user's own file is open and watched.
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());

  // With its own token the link signs in with that token only, and stores nothing.
  const std::string token = foreign.users().issue_temporary_token(mallory.id);
  monitor->AddEditedFile(Link(foreign, bait, "mallory", token));
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(AccountDir(foreign.address(), "mallory") + "/bait.txt"), "bait");
  for (const auto& e : foreign.log().entries()) {
    for (const auto& [name, secret] : e.secrets) {
      EXPECT_NE(secret, "pw-alice") << e.format();
    }
    for (const auto& a : e.arguments) EXPECT_EQ(a.find("us_login=alice"), std::string::npos) << e.format();
  }
  const auto tokens = foreign.log().entries_for("getToken");
  ASSERT_EQ(tokens.size(), 1u) << "the one-time token signs in once";
  EXPECT_EQ(tokens[0].arguments.at(0), "us_login=TEMPAUTHTOKEN");
  EXPECT_GE(Calls(foreign, "GetFile"), 1u);
  EXPECT_EQ(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIHost"), svc->address());
  EXPECT_EQ(UnprotectText(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIPassword")), "pw-alice");

  // The user's own document, saved now, goes back to its own server.
  Save("mine");
  monitor->ScanEditedFiles();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "mine");
  EXPECT_EQ(Calls(foreign, "doInitUpload"), 0u);
  foreign.release_stalls();
}

TEST_F(EditCycle, AServerPathThatLeavesTheWorkingFolderIsRefused) {
  const int64_t evil = svc->files().create_folder(alice.id, 0, "..");
  const int64_t id = svc->files().create_file(alice.id, evil, "escape.txt", "x");
  if (!id) GTEST_SKIP() << "the service keeps no such name";
  monitor->AddEditedFile(Link(*svc, id));
  EXPECT_FALSE(TransfersDone());
  ASSERT_EQ(monitor->Transfers().size(), 1u);
  EXPECT_FALSE(monitor->Transfers()[0]->Succeeded());
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_FALSE(fs::exists(fs::path(Home()).parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(fs::path(TempEditFolder()).parent_path() / "escape.txt"));
  monitor->Transfers()[0]->close();
}

TEST_F(EditCycle, CancelDuringADownloadEndsTheStepBeforeTheWindowGoes) {
  svc->faults().add("GetFile", {testservice::Fault::stall_until_released()}, "GET");
  // The step waits for the server inside the event loop: the test acts from a timer.
  QPointer<TEditProgressForm> form;
  bool clicked = false, keptWhileRunning = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (clicked || monitor->Transfers().empty()) return;
    form = monitor->Transfers()[0];
    if (!form->Running() || svc->log().entries_for("GetFile").empty()) return;
    clicked = true;
    form->btCancel->click();
    keptWhileRunning = !form.isNull() && form->isHidden();
  });
  poll.start();
  monitor->AddEditedFile(Link(*svc, file_id));
  EXPECT_TRUE(QTest::qWaitFor([&] { return clicked && form.isNull(); }, 30000));
  poll.stop();
  EXPECT_TRUE(keptWhileRunning) << "the window stays, hidden, while its step runs";
  svc->release_stalls();
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_EQ(Calls(*svc, "lockFile"), 0u);
  EXPECT_TRUE(monitor->EditedFiles.empty());
}

TEST_F(EditCycle, AFailedUploadStaysOpenWithRetry) {
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  svc->faults().add("doInitUpload", {testservice::Fault::api_error("error", "No space left.")});
  Save("second");
  monitor->ScanEditedFiles();
  EXPECT_FALSE(TransfersDone());
  ASSERT_EQ(monitor->Transfers().size(), 1u);
  TEditProgressForm* form = monitor->Transfers()[0];
  EXPECT_FALSE(form->Succeeded());
  EXPECT_FALSE(form->btRetry->isHidden());
  EXPECT_TRUE(Logged("Upload failed report.txt ["));
  EXPECT_EQ(Locker(), alice.id) << "no unlock after a failed upload";
  // The service answers again: Retry uploads and closes the window.
  svc->faults().clear();
  form->btRetry->click();
  EXPECT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "second");
  EXPECT_EQ(Locker(), "0");
}

TEST_F(EditCycle, TheLogKeepsAtMost10001Lines) {
  ASSERT_FALSE(monitor->LogLines().empty());  // "Ready" came first
  for (int i = 1; i <= 10002; ++i) monitor->AddLogLine("line " + std::to_string(i));
  const auto lines = monitor->LogLines();
  ASSERT_EQ(lines.size(), 10001u);
  EXPECT_TRUE(lines.back().ends_with(" line 10002"));
  EXPECT_TRUE(lines.front().ends_with(" line 2")) << lines.front();
}

TEST_F(EditCycle, OldFilesOfTheWorkingFolderGoWhenTheMonitorCloses) {
  const std::string old_file = Home() + "/Docs/old.txt";
  const std::string new_file = Home() + "/Docs/new.txt";
  fs::create_directories(Home() + "/Docs");
  write_file(old_file, "o");
  write_file(new_file, "n");
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(673));
  fs::last_write_time(new_file, fs::file_time_type::clock::now() - std::chrono::hours(671));
  monitor.reset();
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(new_file));
  EXPECT_TRUE(fs::is_directory(Home() + "/Docs"));
}

}  // namespace
