// The file-password prompt: the drive program's countdown, the session box, the server's
// check of the password, and the prompt asked from a worker thread through the client.
#include "client/tests/service_test_fixture.h"
#include "client/tarvik_api_drive.h"
#include "client/ui/client_dialogs.h"
#include "client/ui/file_decryption_form.h"
#include "client/ui/tests/ui_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using tarvik_test::ServiceTest;
using ui_test::WhenShown;

namespace {

std::string S(int64_t Id) { return std::to_string(Id); }

// Runs Fn on a worker thread while the GUI thread keeps handling events.
void RunBesideEventLoop(const std::function<void()>& Fn) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    Fn();
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();
}

class FilePasswordTest : public ServiceTest {
 protected:
  void SetUp() override {
    StartService({});
    ASSERT_FALSE(HasFatalFailure());
    InstallClientDialogs();
    LockSession()->SessionFilePassword.clear();
    program_ = SessionSnapshot().ExeFileName;
  }
  void TearDown() override {
    TFileDecryptionForm::CountdownTick = 1000ms;
    ApplyProgramNameSwitches(program_);
    RemoveClientDialogs();
    ServiceTest::TearDown();
  }
  std::string program_;
};

}  // namespace

TEST_F(FilePasswordTest, TheDriveProgramsPromptCountsDownAndCancelsItself) {
  ApplyProgramNameSwitches("Velmo.Drive");
  TFileDecryptionForm::CountdownTick = 20ms;
  TFileDecryptionForm form;
  EXPECT_TRUE(form.IsVelmoDrive);
  EXPECT_EQ(form.lbTimeout->text(), "Closing in 60 seconds...");
  form.show();
  ASSERT_TRUE(ui_test::Eventually([&] { return form.ShowTimeout <= 59; }));
  // One tick later the label has caught up (it may already read less).
  EXPECT_TRUE(form.lbTimeout->text().startsWith("Closing in "));
  ASSERT_TRUE(ui_test::Eventually([&] { return !form.isVisible(); }));
  EXPECT_EQ(form.result(), QDialog::Rejected);
  EXPECT_EQ(form.ShowTimeout, 0);
  EXPECT_EQ(form.lbTimeout->text(), "Closing in 0 seconds...");
}

TEST_F(FilePasswordTest, OtherProgramsShowNoCountdownAndOkWaitsForAPassword) {
  ApplyProgramNameSwitches("Velmo.Dialog");
  TFileDecryptionForm form;
  form.FileName = "plan.pdf";
  EXPECT_FALSE(form.IsVelmoDrive);
  EXPECT_FALSE(form.tmTimeout->isActive());
  EXPECT_TRUE(form.lbTimeout->text().isEmpty());
  EXPECT_TRUE(form.ckSave->isChecked());
  EXPECT_EQ(form.lbEncrypted->text(), "This file is encrypted. \nPlease enter the file password below.");
  form.show();
  EXPECT_EQ(form.windowTitle(), "plan.pdf");
  EXPECT_FALSE(form.btOK->isEnabled());
  form.edPassword->setText("   ");
  EXPECT_FALSE(form.btOK->isEnabled());
  form.edPassword->setText("x");
  EXPECT_TRUE(form.btOK->isEnabled());
  // Without a file id there is nothing to check: Enter takes the password at once.
  QTest::keyClick(form.edPassword, Qt::Key_Return);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_FALSE(form.isVisible());
}

TEST_F(FilePasswordTest, TheSessionBoxDecidesWhetherTheDrivePromptKeepsThePassword) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    // An earlier session password is replaced, or cleared when the box is left empty.
    LockSession()->SessionFilePassword = "old";
    WhenShown<TFileDecryptionForm>([keep](TFileDecryptionForm& f) {
      f.edPassword->setText("s3cret");
      f.ckSave->setChecked(keep);
      f.btOK->click();
    });
    std::string password;
    std::thread::id asked;
    RunBesideEventLoop([&] {
      asked = std::this_thread::get_id();
      AskFilePasswordNonModal("", "plan.pdf", password);
    });
    EXPECT_NE(asked, std::this_thread::get_id());
    EXPECT_EQ(password, "s3cret");
    EXPECT_EQ(SessionSnapshot().SessionFilePassword, keep ? "s3cret" : "");
  }

  // The modal prompt of downloads, asked on the GUI thread, follows the same box.
  LockSession()->SessionFilePassword = "";
  WhenShown<TFileDecryptionForm>([](TFileDecryptionForm& f) {
    f.edPassword->setText("new");
    f.ckSave->setChecked(false);
    f.btOK->click();
  });
  std::string modal;
  AskFilePassword("", "plan.pdf", modal);
  EXPECT_EQ(modal, "new");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "");
}

TEST_F(FilePasswordTest, AWrongPasswordKeepsThePromptOpenUntilTheRightOne) {
  const int64_t f = svc->files().create_file(alice.id, 0, "locked.pdf", "x");
  ASSERT_TRUE(svc->files().set_file_password(f, "right"));
  bool stayedOpen = false;
  QString statusText;
  WhenShown<TFileDecryptionForm>([&](TFileDecryptionForm& form) {
    form.edPassword->setText("wrong");
    form.btOK->click();
    stayedOpen = form.isVisible();
    statusText = form.lbStatus->text();
    EXPECT_EQ(form.lbStatus->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_TRUE(form.edPassword->isEnabled());
    // Typing again clears the verdict.
    QTest::keyClick(form.edPassword, Qt::Key_Backspace);
    EXPECT_TRUE(form.lbStatus->text().isEmpty());
    form.edPassword->setText("right");
    form.btOK->click();
  });
  std::string password;
  RunBesideEventLoop([&] { AskFilePasswordNonModal(S(f), "locked.pdf", password); });
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(statusText, "The entered file password is not correct.");
  EXPECT_EQ(password, "right");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "right");
  EXPECT_EQ(svc->log().entries_for("doCheckEncryptionPhrase").size(), 2u);
}

TEST_F(FilePasswordTest, OnlyAnEmptyPasswordCancelsBlanksAreChecked) {
  const int64_t f = svc->files().create_file(alice.id, 0, "spaced.pdf", "x");
  ASSERT_TRUE(svc->files().set_file_password(f, "   "));
  // Enter runs OK whatever the button's state: a password of blanks goes to the server.
  WhenShown<TFileDecryptionForm>([](TFileDecryptionForm& form) {
    QTest::keyClicks(form.edPassword, "   ");
    EXPECT_FALSE(form.btOK->isEnabled());
    QTest::keyClick(form.edPassword, Qt::Key_Return);
  });
  std::string password;
  RunBesideEventLoop([&] { AskFilePasswordNonModal(S(f), "spaced.pdf", password); });
  EXPECT_EQ(password, "   ");
  EXPECT_EQ(svc->log().entries_for("doCheckEncryptionPhrase").size(), 1u);

  // An empty one cancels without asking.
  WhenShown<TFileDecryptionForm>([](TFileDecryptionForm& form) { QTest::keyClick(form.edPassword, Qt::Key_Return); });
  password = "stale";
  RunBesideEventLoop([&] { AskFilePasswordNonModal(S(f), "spaced.pdf", password); });
  EXPECT_EQ(password, "");
  EXPECT_EQ(svc->log().entries_for("doCheckEncryptionPhrase").size(), 1u);
}

TEST_F(FilePasswordTest, NobodyAnswersTheDrivePrompt) {
  // In the drive program the prompt cancels itself when its countdown ends.
  ApplyProgramNameSwitches("Velmo.Drive");
  TFileDecryptionForm::CountdownTick = 10ms;
  LockSession()->SessionFilePassword = "kept";
  std::string password = "stale";
  RunBesideEventLoop([&] { AskFilePasswordNonModal("", "plan.pdf", password); });
  EXPECT_EQ(password, "");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "kept");
  EXPECT_EQ(ui_test::VisibleWindow<TFileDecryptionForm>(), nullptr);

  // Elsewhere nothing counts down: when the asking thread stops waiting, the prompt
  // closes itself.
  ApplyProgramNameSwitches("Velmo.Dialog");
  bool appeared = false;
  WhenShown<TFileDecryptionForm>([&](TFileDecryptionForm&) { appeared = true; });
  RunBesideEventLoop([&] { AskFilePasswordNonModal("", "plan.pdf", password, 300ms); });
  EXPECT_EQ(password, "");
  EXPECT_TRUE(appeared);
  EXPECT_TRUE(ui_test::Eventually([] { return ui_test::VisibleWindow<TFileDecryptionForm>() == nullptr; }));
}
