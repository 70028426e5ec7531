// Saves that have not reached the server when the file's link is opened again, and the
// notices of saves that went over someone else's version: the document left open is what
// the server holds, no save is lost or sent twice, and no notice or window hides another.
#include "edit/tests/edit_cycle_fixture.h"

namespace {

class EditPendingSaves : public EditCycle {
 protected:
  void SetUp() override {
    EditCycle::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    fs::remove_all(TempEditFolder());
  }
  void OpenDocument() {
    monitor->AddEditedFile(Link(*svc, file_id));
    ASSERT_TRUE(TransfersDone());
    ASSERT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
    ASSERT_EQ(Locker(), alice.id);
  }
  std::string ServerContent() { return process_test::read_file(svc->files().content_path(file_id)); }
  // Whether the server keeps Content among the file's earlier versions.
  bool KeptAsVersion(const std::string& Content) {
    std::error_code ec;
    const fs::path versions = svc->options().data_dir / "versions" / std::to_string(file_id);
    for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator(); ++it)
      if (process_test::read_file(it->path().string()) == Content) return true;
    return false;
  }
  std::vector<std::string> Balloons() {
    std::vector<std::string> texts;
    for (const auto& c : prompts->calls())
      if (c.kind == platform::ScriptedPrompts::Kind::Balloon) texts.push_back(c.text);
    return texts;
  }
};

// Saved while the program did not run, then a colleague changed the file, then the link is
// opened: the save goes up first (over the colleague's version, which is kept, and the
// user is told), and the document left open is the one the server holds, locked.
TEST_F(EditPendingSaves, AnOfflineSaveAndAColleaguesChangeLeaveTheDocumentAsTheServerHoldsIt) {
  // A recent file: the clean-up at the end of the program leaves its copy.
  ASSERT_TRUE(svc->files().write_content(file_id, "first"));
  OpenDocument();
  monitor.reset();  // Exit
  Save("first, and the user's line");
  ASSERT_TRUE(svc->files().write_content(file_id, "the colleague's words"));

  TEditMonitorOptions o;
  o.StartScanTimer = false;
  o.RegisterHandler = false;
  o.CreateTray = false;
  o.Quit = [this] { ++quits; };
  o.FirstArgument = Link(*svc, file_id);
  monitor = std::make_unique<TEditMonitorForm>(o);
  ASSERT_TRUE(TransfersDone());

  EXPECT_EQ(ServerContent(), "first, and the user's line");
  EXPECT_EQ(process_test::read_file(local), ServerContent()) << "the open document is not what the server holds";
  EXPECT_TRUE(KeptAsVersion("the colleague's words"));
  EXPECT_TRUE(Logged("Uploaded over a newer version report.txt"));
  EXPECT_EQ(Locker(), alice.id) << "the lock of the open document was released";
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);
  // Watched on: the next save goes up over the user's own version, with no warning.
  monitor->tmScan->start();
  const size_t warnings = Balloons().size();
  Save("the next save");
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(ServerContent(), "the next save");
  EXPECT_EQ(Balloons().size(), warnings + 1);  // the unlock only
}

// A save that went over a colleague's version while the user held the lock: the warning
// stays the notice to read; the unlock joins it instead of replacing it.
TEST_F(EditPendingSaves, TheWarningOfAnotherVersionIsNotReplacedByTheUnlock) {
  OpenDocument();
  monitor->tmScan->start();
  ASSERT_TRUE(svc->files().write_content(file_id, "the colleague's words"));
  Save("mine");
  FireScan();
  ASSERT_TRUE(TransfersDone());
  ASSERT_EQ(ServerContent(), "mine");
  ASSERT_EQ(Locker(), "0");
  const auto balloons = Balloons();
  ASSERT_FALSE(balloons.empty());
  EXPECT_EQ(balloons.back().rfind("report.txt was uploaded over a newer version on the server", 0), 0u)
      << balloons.back();
  EXPECT_NE(balloons.back().find("That version is kept in the file's versions."), std::string::npos);
  EXPECT_NE(balloons.back().find("report.txt has been unlocked."), std::string::npos);
}

// An upload fails while an older failed one of the file is on screen; that one is closed,
// then the link is opened again and the newer local copy kept: the kept copy's window
// takes a free place instead of hiding under the failed one, and after Retry of the
// failed upload the same bytes go up once.
TEST_F(EditPendingSaves, AKeptCopyBehindAFailedUploadIsSeenAndGoesUpOnce) {
  OpenDocument();
  monitor->tmScan->start();
  svc->faults().add("doInitUpload", {testservice::Fault::api_error("error", "No space left."),
                                     testservice::Fault::api_error("error", "No space left.")});
  write_file(local, "save one");
  FireScan();
  EXPECT_FALSE(TransfersDone());
  ASSERT_EQ(monitor->Transfers().size(), 1u);
  QPointer<TEditProgressForm> first = monitor->Transfers()[0];
  write_file(local, "save two, not on the server");
  FireScan();
  ASSERT_EQ(monitor->Transfers().size(), 2u);
  QPointer<TEditProgressForm> failed = monitor->Transfers()[1];
  first->close();  // the user gives the first one up; the second goes and fails too
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull() && failed->StepDone(); }, 30000));
  ASSERT_FALSE(failed->Succeeded());
  ASSERT_EQ(Calls(*svc, "doInitUpload"), 2u);
  svc->faults().clear();

  prompts->answer_message(platform::MessageResult::No);
  monitor->AddEditedFile(Link(*svc, file_id));
  TEditProgressForm* kept = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (auto* t : monitor->Transfers())
          if (!t->Download && t != failed.data()) kept = t;
        return kept != nullptr;
      },
      30000));
  EXPECT_TRUE(kept->isVisible());
  EXPECT_NE(kept->pos(), failed->pos()) << "the kept copy's window lies under the failed one";
  EXPECT_EQ(process_test::read_file(local), "save two, not on the server");

  failed->btRetry->click();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(ServerContent(), "save two, not on the server");
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 3u) << "the same bytes went up twice";
}

// A save whose upload failed, then a colleague's change, then the link: the server's
// copy is the newer one by its time, yet the local copy holds the unsent save. The user is
// asked before anything replaces it; No keeps it.
TEST_F(EditPendingSaves, ALinkNeverReplacesACopyWhoseSaveHasNotGoneUpUnasked) {
  OpenDocument();
  monitor->tmScan->start();
  svc->faults().add("doInitUpload", {testservice::Fault::api_error("error", "No space left.")});
  write_file(local, "unsent");
  SetLastWrite(::time(nullptr) - 100);  // older than the colleague's change to come
  FireScan();
  EXPECT_FALSE(TransfersDone());
  ASSERT_EQ(monitor->Transfers().size(), 1u);
  svc->faults().clear();
  ASSERT_TRUE(svc->files().write_content(file_id, "the colleague's words"));

  prompts->answer_message(platform::MessageResult::No);
  const size_t downloads = Calls(*svc, "GetFile");
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (auto* t : monitor->Transfers())
          if (t->Download) return false;
        return true;
      },
      30000));
  size_t questions = 0;
  for (const auto& c : prompts->calls())
    if (c.kind == platform::ScriptedPrompts::Kind::Message) ++questions;
  EXPECT_EQ(questions, 1u);
  EXPECT_EQ(process_test::read_file(local), "unsent");
  EXPECT_EQ(Calls(*svc, "GetFile"), downloads);
  for (auto* t : monitor->Transfers()) t->close();
}

}  // namespace
