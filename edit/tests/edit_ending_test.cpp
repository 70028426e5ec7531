// Exit and the end of the session never drop a save: the last saves are found and go up
// before the program ends, or stay recorded and go up at the next start; the working
// folder's clean-up never removes a save that has not reached the server.
#include "edit/tests/edit_cycle_fixture.h"

#include <QMessageBox>

namespace {

class EditEnding : public EditCycle {
 protected:
  void SetUp() override {
    EditCycle::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    fs::remove_all(TempEditFolder());
    monitor->AddEditedFile(Link(*svc, file_id));
    ASSERT_TRUE(TransfersDone());
    monitor->tmScan->start();
  }

  // A save a moment before the user ends the program (the clock has moved on since).
  void SaveNow(const std::string& text) {
    write_file(local, text);
    clock->Advance(std::chrono::seconds(1));
  }
  std::string ServerContent() { return process_test::read_file(svc->files().content_path(file_id)); }
  std::vector<TPendingUpload> Recorded() { return TPendingUploads(PendingUploadsFile()).Load(); }
  // The first upload waits for the server until released.
  void StallUploads() { svc->faults().add("doInitUpload", {testservice::Fault::stall_until_released()}); }
  bool UploadArrived() { return !svc->log().entries_for("doInitUpload").empty(); }

  // The next start of the program.
  void Restart() {
    monitor.reset();
    MakeMonitor();
  }
};

struct Ending {
  const char* name;
  std::function<void(TEditMonitorForm&)> end;
};
void PrintTo(const Ending& E, std::ostream* Out) { *Out << E.name; }

class EditEndings : public EditEnding, public ::testing::WithParamInterface<Ending> {};

// Saved, then the program is ended at once: the save is found and on the server before
// the program ends.
TEST_P(EditEndings, ASaveJustBeforeTheEndReachesTheServerFirst) {
  SaveNow("saved a moment before the end");
  GetParam().end(*monitor);
  EXPECT_EQ(quits, 0) << "ended before the save went up";
  EXPECT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 30000));
  EXPECT_EQ(ServerContent(), "saved a moment before the end");
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);
}

// Nothing saved: the program ends at once.
TEST_P(EditEndings, WithoutSavesTheProgramEndsAtOnce) {
  GetParam().end(*monitor);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ExitAndSessionEnd, EditEndings,
    ::testing::Values(Ending{"MenuExit", [](TEditMonitorForm& m) { m.mnExit->trigger(); }},
                      Ending{"SessionEnd", [](TEditMonitorForm& m) { m.EndSession(); }}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// While Exit waits, the uploads and a window with "Exit Now" are shown; Exit Now ends the
// program at once, and the running and the waiting save of the file both go up, in their
// order, at the next start.
TEST_F(EditEnding, ExitNowKeepsEverySaveForTheNextStart) {
  StallUploads();
  SaveNow("one");
  FireScan();
  // The first upload waits for the server inside the event loop: the test acts from a
  // timer, as the user does meanwhile.
  int step = 0;
  std::string exitText;
  bool shown = true;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (step == 0 && UploadArrived()) {
      step = 1;
      SaveNow("two 22");  // a second save, waiting behind the first when Exit comes
      monitor->mnExit->trigger();
    } else if (step == 1 && monitor->ExitWindow()) {
      step = 2;
      QMessageBox* window = monitor->ExitWindow();
      shown = window->isVisible();
      for (auto* t : monitor->Transfers()) shown = shown && t->isVisible();
      exitText = window->text().toStdString();
      if (quits == 0) window->findChild<QPushButton*>("btExitNow")->click();
    }
  });
  poll.start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 30000));
  poll.stop();
  EXPECT_EQ(step, 2) << "ended before Exit Now";
  EXPECT_TRUE(shown) << "the uploads and the exit window are shown";
  EXPECT_NE(exitText.find("Uploading 2 saved file(s)"), std::string::npos) << exitText;
  const auto recorded = Recorded();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(process_test::read_file(recorded[0].Snapshot), "one");
  EXPECT_EQ(process_test::read_file(recorded[1].Snapshot), "two 22");

  svc->faults().clear();
  svc->release_stalls();
  Restart();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(ServerContent(), "two 22");
  std::vector<std::string> sizes;
  for (const auto& e : svc->log().entries_for("doInitUpload")) sizes.push_back(e.arguments.at(16));
  EXPECT_EQ(sizes, (std::vector<std::string>{"3", "3", "6"})) << "the stopped one, then both in order";
  EXPECT_TRUE(Recorded().empty());
}

// The end of the session gives the uploads a few seconds; what is left goes up at the
// next start.
TEST_F(EditEnding, TheSessionEndLeavesWhatItCannotFinishForTheNextStart) {
  sessionEndGrace = std::chrono::milliseconds(300);
  Restart();
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  monitor->tmScan->start();
  StallUploads();
  SaveNow("saved as the session ended");
  monitor->EndSession();
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 10000));
  ASSERT_EQ(Recorded().size(), 1u);

  svc->faults().clear();
  svc->release_stalls();
  Restart();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(ServerContent(), "saved as the session ended");
  EXPECT_TRUE(Recorded().empty());
}

// A second signal while the uploads run ends the program at once.
TEST_F(EditEnding, ASecondEndOfSessionDoesNotWait) {
  StallUploads();
  SaveNow("saved");
  monitor->EndSession();
  EXPECT_EQ(quits, 0);
  monitor->EndSession();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(Recorded().size(), 1u);
  QTest::qWait(50);
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 0u) << "an upload started after the end";
}

// The clean-up at the end removes files older than 28 days, but never a save that has not
// reached the server; one the user stopped is not sent again, and goes with its record by
// the same age rule as any other file.
TEST_F(EditEnding, TheCleanUpNeverRemovesASaveNotYetUploaded) {
  StallUploads();
  SaveNow("waiting");
  FireScan();
  int step = 0;
  QPointer<TEditProgressForm> waiting;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (step == 0 && UploadArrived()) {
      step = 1;
      SaveNow("stopped by the user");
      FireScan();
    } else if (step == 1) {
      // The second save's window waits behind the first: the user closes it.
      for (auto* t : monitor->Transfers())
        if (!t->Running()) waiting = t;
      if (!waiting) return;
      step = 2;
      waiting->btCancel->click();
    } else if (step == 2 && waiting.isNull()) {
      step = 3;
      monitor->mnExit->trigger();
      if (monitor->ExitWindow()) monitor->ExitWindow()->findChild<QPushButton*>("btExitNow")->click();
    }
  });
  poll.start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 30000));
  poll.stop();
  ASSERT_EQ(step, 3);
  const auto recorded = Recorded();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_FALSE(recorded[0].Cancelled);
  EXPECT_TRUE(recorded[1].Cancelled);
  const std::string uploaded = Home() + "/Docs/uploaded_200101000000.txt";
  write_file(uploaded, "went up long ago");
  auto age = [](const std::string& path, int hours) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  age(recorded[0].Snapshot, 700);
  age(uploaded, 700);
  age(recorded[1].Snapshot, 600);

  svc->faults().clear();
  svc->release_stalls();
  monitor.reset();  // the clean-up runs
  EXPECT_FALSE(fs::exists(uploaded));
  EXPECT_EQ(process_test::read_file(recorded[0].Snapshot), "waiting");
  EXPECT_EQ(process_test::read_file(recorded[1].Snapshot), "stopped by the user");
  EXPECT_EQ(Recorded().size(), 2u);

  MakeMonitor();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(ServerContent(), "waiting") << "the stopped save is not sent again";
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_TRUE(Recorded()[0].Cancelled);

  // Past the age rule the stopped save goes, and its record with it.
  age(recorded[1].Snapshot, 700);
  monitor.reset();
  EXPECT_FALSE(fs::exists(recorded[1].Snapshot));
  EXPECT_TRUE(Recorded().empty());
  MakeMonitor();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(ServerContent(), "waiting");
}

}  // namespace
