// The progress window bound to a client against the local service: a transfer that the
// service stalls is shown with its percentage and sizes and is cancelled from the window;
// the title bar's close button cancels too; failures stay up; sign-in hides the window.
#include "client/tests/service_test_fixture.h"
#include "client/ui/marquee_progress_bar.h"
#include "client/ui/tests/ui_test_support.h"
#include "dialog/progress_form.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using testservice::Fault;

TEST(TransferProgressText, PercentSizesAndTheRateLimit) {
  EXPECT_EQ(TransferProgressText(1 << 20, 4 << 20, 0), "25.00% [1.00 MB/4.00 MB]");
  EXPECT_EQ(TransferProgressText(1 << 20, 4 << 20, 200), "25.00% [1.00 MB/4.00 MB] [limited to 200KB/s]");
  EXPECT_EQ(TransferProgressText(1 << 20, 4 << 20, 200, true), "25.00% [1.00 MB/4.00 MB] (limited to 200KB/s)");
  EXPECT_EQ(TransferProgressText(1, 3, 0), "33.33% [1 bytes/3 bytes]");
  EXPECT_EQ(TransferPercent(999, 1000), 100);
  EXPECT_EQ(TransferPercent(5, 0), 0);
}

class ProgressTest : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    StartService({});
    main = std::make_unique<QWidget>();
    main->show();
    form = std::make_unique<TProgressForm>();
    form->MainWindow = main.get();
    client = std::make_unique<TTarvik>();
    form->Bind(*client);
  }
  void TearDown() override {
    client.reset();
    form.reset();
    main.reset();
    tarvik_test::ServiceTest::TearDown();
  }
  // A 4 MB file whose download the service stops after 1 MB until released.
  int64_t StalledFile() {
    const int64_t id = svc->files().create_file(alice.id, 0, "big.bin", std::string(4 << 20, 'b'));
    svc->faults().add("GetFile", {Fault::stall_body(1 << 20, std::chrono::milliseconds::max())});
    return id;
  }
  std::unique_ptr<QWidget> main;
  std::unique_ptr<TProgressForm> form;
  std::unique_ptr<TTarvik> client;
};

TEST_F(ProgressTest, AStalledTransferShowsItsProgressAndIsCancelled) {
  const int64_t id = StalledFile();
  const std::string target = tarvik_test::TestDir("progress") + "/big.bin";
  bool sawProgress = false, mainDisabled = false, cancelled = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!form->isVisible() || cancelled) return;
    mainDisabled = mainDisabled || !main->isEnabled();
    if (form->edStatus->toPlainText() == "25.00% [1.00 MB/4.00 MB]") {
      sawProgress = true;
      EXPECT_FALSE(form->pbStatus->Marquee());
      EXPECT_EQ(form->pbStatus->value(), 25);
      cancelled = true;
      form->btCancel->click();
    }
  });
  poll.start();
  client->SetStatusInfo("big.bin");
  const bool ok = client->DownloadFile(std::to_string(id), target, "", false, laNone, false);
  poll.stop();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(sawProgress);
  EXPECT_EQ(form->ActionText().toStdString(), client->LastAction() + " big.bin");
  EXPECT_TRUE(mainDisabled) << "the main window is disabled while the call runs";
  EXPECT_TRUE(main->isEnabled());
  EXPECT_FALSE(form->isVisible()) << "a cancelled call closes the window";
  EXPECT_TRUE(form->btCancel->isEnabled());
  EXPECT_FALSE(std::filesystem::exists(target)) << "the cut download is not kept";
}

TEST_F(ProgressTest, TheTitleBarsCloseButtonStopsTheCall) {
  const int64_t id = StalledFile();
  bool closed = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (closed || !form->isVisible() || client->DoneSize() < (1 << 20)) return;
    closed = true;
    // As the window manager's close button does: the close comes from the window system.
    QCloseEvent close;
    QCoreApplication::sendEvent(form->windowHandle(), &close);
  });
  poll.start();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->DownloadFile(std::to_string(id), tarvik_test::TestDir("close") + "/big.bin", "", false, laNone,
                                    false));
  poll.stop();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(client->Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the stall was not waited out";
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(form->btCancel->isEnabled()) << "ready for the next call";
}

TEST_F(ProgressTest, AFailureStaysUpAndAConnectionFailureOffersTheSettings) {
  svc->faults().add("getMyInfo", {Fault::api_error("error", "Quota exceeded")});
  EXPECT_FALSE(client->GetUserInfo());
  EXPECT_TRUE(form->isVisible());
  EXPECT_NE(form->edStatus->toPlainText().toStdString().find("Quota exceeded"), std::string::npos);
  EXPECT_FALSE(form->btSettings->isVisible());
  EXPECT_TRUE(main->isEnabled());

  // A connection failure: the settings button is offered as the default.
  form->hide();
  svc->faults().add("getMyInfo", {Fault::api_error("003", "Connection lost")});
  EXPECT_FALSE(client->GetUserInfo());
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->btSettings->isVisible());
  EXPECT_TRUE(form->btSettings->isDefault());

  // The next call hides the button again and a success closes the window.
  EXPECT_TRUE(client->GetUserInfo());
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->btSettings->isVisible());
}

// What the service names and answers is shown as it is, never read as markup.
TEST_F(ProgressTest, NamesFromTheServiceStayText) {
  svc->faults().add("getMyInfo", {Fault::api_error("error", "<b>Quota</b> exceeded")});
  client->SetStatusInfo("<i>plan</i>.docx");
  EXPECT_FALSE(client->GetUserInfo());
  ASSERT_TRUE(form->isVisible());
  EXPECT_EQ(form->lbAction->textFormat(), Qt::PlainText);
  EXPECT_TRUE(form->lbAction->text().contains("<i>plan</i>.docx")) << form->lbAction->text().toStdString();
  EXPECT_TRUE(form->edStatus->toPlainText().contains("<b>Quota</b> exceeded"));
}

TEST_F(ProgressTest, SigningInHidesTheWindow) {
  form->show();
  form->TarvikStatusChanged(client.get(), "Trying to sign in...", rtOK);
  EXPECT_FALSE(form->isVisible());
  // From a worker thread the work is carried to the window's thread.
  form->show();
  std::thread worker([&] { form->TarvikStatusChanged(client.get(), "Trying to sign in...", rtOK); });
  worker.join();
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(ui_test::Eventually([&] { return !form->isVisible(); }));
}

}  // namespace
