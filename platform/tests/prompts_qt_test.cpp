/*
 * Drives the Qt prompts with no one at the screen. when_dialog_shows sets up a timer before the
 * prompt call blocks, and the timer acts on the modal dialog once it appears, reading what it
 * shows and pressing a button. The later tests check message box buttons, the default button, and
 * text turned from "\r\n" or "\r" into "\n" as plain text. The last test calls prompts from a
 * worker thread with a 150 ms limit and checks that the timed-out dialog closes itself.
 */
#include "platform/prompts_qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <thread>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Acts on the modal dialog as soon as it is up.
void when_dialog_shows(std::function<void(QWidget*)> act) {
  // The timer has no parent. It deletes itself through deleteLater once it has found a dialog.
  auto* timer = new QTimer;
  // The timer fires inside the dialog's own event loop, because the prompt call blocks the test
  // thread until the dialog ends.
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      // Stopping before act keeps act from running twice if it processes events while the dialog
      // is still up.
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start(10);
}

void press(QWidget* dialog, QDialogButtonBox::StandardButton which) {
  auto* box = dialog->findChild<QDialogButtonBox*>();
  // A failed ASSERT returns only from press; the test goes on and fails at its expectations.
  ASSERT_TRUE(box);
  box->button(which)->click();
}

}  // namespace

TEST(QtPrompts, CredentialsDialogPrefillsAndReturnsTheEntries) {
  QtPrompts qt;
  QString shown_user, shown_password, shown_text;
  bool remember_visible = false;
  when_dialog_shows([&](QWidget* w) {
    auto* user = w->findChild<QLineEdit*>("user");
    auto* password = w->findChild<QLineEdit*>("password");
    auto* remember = w->findChild<QCheckBox*>("remember");
    shown_user = user->text();
    shown_password = password->text();
    shown_text = w->findChild<QLabel*>("text")->text();
    remember_visible = remember->isVisibleTo(w);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    user->setText("bob");
    password->setText("n3w");
    remember->setChecked(true);
    press(w, QDialogButtonBox::Ok);
  });
  auto creds = qt.ask_credentials("Proxy", "<b>Proxy</b>\r\nneeds a password", "ann", "old",
                                  true, false);
  EXPECT_EQ(shown_user, "ann");
  EXPECT_EQ(shown_password, "old");
  EXPECT_EQ(shown_text, "<b>Proxy</b>\nneeds a password");
  EXPECT_TRUE(remember_visible);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user, "bob");
  EXPECT_EQ(creds->password, "n3w");
  EXPECT_TRUE(creds->remember);

  // Cancel makes ask_password return nullopt.
  when_dialog_shows([](QWidget* w) { press(w, QDialogButtonBox::Cancel); });
  EXPECT_EQ(qt.ask_password("File password", "Enter the password"), std::nullopt);
}

TEST(QtPrompts, MessageBoxShowsPlainTextAndReportsTheButton) {
  QtPrompts qt;
  QMessageBox::StandardButtons offered;
  Qt::TextFormat format = Qt::AutoText;
  QString text;
  when_dialog_shows([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_TRUE(box);
    offered = box->standardButtons();
    format = box->textFormat();
    text = box->text();
    box->button(QMessageBox::No)->click();
  });
  // "\r\r" must arrive as two line breaks in a box set to plain text.
  EXPECT_EQ(qt.message_box("Velmo Drive", "Fix it?\r\rNow", MessageButtons::YesNo,
                           MessageIcon::Question),
            MessageResult::No);
  EXPECT_EQ(offered, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(text, "Fix it?\n\nNow");
}

// A question where a hasty Return must not agree: No is the default button.
TEST(QtPrompts, YesNoDefaultNoAnswersNoToTheDefaultButton) {
  QtPrompts qt;
  QMessageBox::StandardButtons offered;
  when_dialog_shows([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_TRUE(box);
    offered = box->standardButtons();
    ASSERT_TRUE(box->defaultButton());
    // Clicking whatever button is the default must give No.
    box->defaultButton()->click();
  });
  EXPECT_EQ(qt.message_box("Velmo Edit", "Sign in there?", MessageButtons::YesNoDefaultNo,
                           MessageIcon::Warning),
            MessageResult::No);
  EXPECT_EQ(offered, QMessageBox::Yes | QMessageBox::No);
}

// A worker's prompt that times out must not leave its dialog on the screen.
TEST(QtPrompts, DialogOfATimedOutCallClosesItself) {
  auto carried = make_qt_prompts(nullptr, 150ms);
  for (int kind = 0; kind < 2; ++kind) {
    bool shown = false;
    when_dialog_shows([&](QWidget*) { shown = true; });
    QEventLoop loop;
    std::optional<std::string> password = "unset";
    MessageResult result = MessageResult::Ok;
    // The prompt runs on a worker thread while this thread runs loop. That lets the dialog appear
    // here and lets the 150 ms limit expire in the worker.
    std::thread worker([&] {
      if (kind == 0)
        password = carried->ask_password("File password", "Enter");
      else
        result = carried->message_box("t", "x", MessageButtons::YesNo, MessageIcon::None);
      // The queued call makes quit run on this thread, inside loop.exec.
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    EXPECT_TRUE(shown);
    // A timed-out password prompt gives nullopt. The message box round leaves password at "unset",
    // and a timed-out message box gives Cancel.
    EXPECT_EQ(password, kind == 0 ? std::nullopt : std::optional<std::string>("unset"));
    EXPECT_EQ(result, kind == 0 ? MessageResult::Ok : MessageResult::Cancel);

    QElapsedTimer waited;
    waited.start();
    // Events are processed for up to 5 s so that the dialog has the chance to close itself.
    while (QApplication::activeModalWidget() && waited.elapsed() < 5000)
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "kind " << kind;
  }
}
