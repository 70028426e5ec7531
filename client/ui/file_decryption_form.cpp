/*
 * Builds the file-password dialog and starts a one-second timer that keeps pulling the window to
 * the front until it is active. In the drive program it also starts a countdown that rejects the
 * dialog at zero. With a file id, OK sends the password to the server with the inputs disabled: a
 * correct answer accepts, a wrong one shows a red message that the next key release clears.
 * ShowFileDecryptionForm runs the whole exchange on the GUI thread through
 * platform::call_on_main_thread and returns the result as a TFilePasswordAnswer.
 */
#include "client/ui/file_decryption_form.h"

#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "client/ui/form_support.h"
#include "platform/main_thread.h"
#include "platform/prompts.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

using client_ui::q;
using client_ui::s;

namespace {

// Empty or whitespace-only text counts as blank.
bool IsBlank(const QString& Text) { return Text.trimmed().isEmpty(); }

}  // namespace

TFileDecryptionForm::TFileDecryptionForm(QWidget* Owner) : QDialog(Owner) {
  setObjectName("TFileDecryptionForm");
  setWindowTitle("File Decryption");
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setFixedSize(454, 201);

  // The drive program's prompt stands alone (own taskbar entry, no owner).
  IsVelmoDrive = SessionSnapshot().ExeFileName == "Velmo.Drive";

  lbEncrypted = new QLabel("This file is encrypted. \nPlease enter the file password below.", this);
  lbEncrypted->setObjectName("lbEncrypted");
  lbEncrypted->setGeometry(16, 12, 422, 40);

  pnPassword = new QWidget(this);
  pnPassword->setObjectName("pnPassword");
  pnPassword->setGeometry(16, 56, 422, 64);
  lbPassword = new QLabel("&Password:", pnPassword);
  lbPassword->setObjectName("lbPassword");
  lbPassword->setGeometry(0, 4, 80, 22);
  edPassword = new QLineEdit(pnPassword);
  edPassword->setObjectName("edPassword");
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setGeometry(84, 2, 338, 26);
  lbPassword->setBuddy(edPassword);
  ckSave = new QCheckBox("Use this password for current session", pnPassword);
  ckSave->setObjectName("ckSave");
  ckSave->setChecked(true);
  ckSave->setGeometry(84, 36, 338, 22);

  lbStatus = new QLabel(this);
  lbStatus->setObjectName("lbStatus");
  lbStatus->setGeometry(16, 124, 422, 22);
  lbTimeout = new QLabel(this);
  lbTimeout->setObjectName("lbTimeout");
  lbTimeout->setGeometry(16, 162, 250, 28);

  btOK = new QPushButton("OK", this);
  btOK->setObjectName("btOK");
  btOK->setDefault(true);
  // Stays disabled until edPasswordChange sees non-blank text.
  btOK->setEnabled(false);
  btOK->setGeometry(276, 162, 78, 28);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setObjectName("btCancel");
  btCancel->setAutoDefault(false);
  btCancel->setGeometry(360, 162, 78, 28);

  tmActivate = new QTimer(this);
  tmActivate->setObjectName("tmActivate");
  tmActivate->setInterval(1000);
  tmTimeout = new QTimer(this);
  tmTimeout->setObjectName("tmTimeout");
  // Read from the static CountdownTick, so changing it before a form is built shortens every
  // countdown second.
  tmTimeout->setInterval(CountdownTick);

  connect(tmActivate, &QTimer::timeout, this, [this] { tmActivateTimer(); });
  connect(tmTimeout, &QTimer::timeout, this, [this] { tmTimeoutTimer(); });
  connect(edPassword, &QLineEdit::textChanged, this, [this] { edPasswordChange(); });
  edPassword->installEventFilter(this);
  connect(btOK, &QPushButton::clicked, this, [this] { btOKClick(); });
  connect(btCancel, &QPushButton::clicked, this, [this] { reject(); });
  // Runs last, because it starts timers that must already exist and be connected.
  FormCreate();
}

void TFileDecryptionForm::FormCreate() {
  // Reset to 60 here, so the label reads 60 before the first tick.
  ShowTimeout = 60;
  if (IsVelmoDrive) {
    lbTimeout->setText("Closing in " + QString::number(ShowTimeout) + " seconds...");
    tmTimeout->start();
  }
  tmActivate->start();
}

void TFileDecryptionForm::tmTimeoutTimer() {
  // Each tick takes one second off and shows it: 59, 58, and so on. The tick that reaches 0 stops
  // the countdown and rejects, about 60 ticks after FormCreate.
  --ShowTimeout;
  lbTimeout->setText("Closing in " + QString::number(ShowTimeout) + " seconds...");
  if (ShowTimeout < 1) {
    tmTimeout->stop();
    reject();
  }
}

void TFileDecryptionForm::FormShow() {
  // Centred on its own screen, not on an owner; the dialog normally has none.
  if (const QScreen* sc = screen()) move(sc->availableGeometry().center() - rect().center());
  // Makes a first attempt at once instead of waiting for the first timer tick.
  tmActivateTimer();
}

void TFileDecryptionForm::tmActivateTimer() {
  // While the window is active, ticks return at once; the timer stops only after a tick that found
  // the window inactive and brought it forward.
  if (isActiveWindow()) return;
  raise();
  activateWindow();
  edPassword->setFocus();
  tmActivate->stop();
}

void TFileDecryptionForm::FormActivate() {
  // Without a file name the caption stays "File Decryption".
  if (!FileName.empty()) setWindowTitle(q(FileName));
  raise();
  btOK->setText("OK");
  btCancel->setText("Cancel");
}

void TFileDecryptionForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (Event->spontaneous()) return;
  FormShow();
  FormActivate();
}

void TFileDecryptionForm::changeEvent(QEvent* Event) {
  QDialog::changeEvent(Event);
  // Every activation, not just the first, runs FormActivate again.
  if (Event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

// Whitespace-only text keeps OK disabled, though Enter in the field still submits it through the
// event filter.
void TFileDecryptionForm::edPasswordChange() { btOK->setEnabled(!IsBlank(edPassword->text())); }

void TFileDecryptionForm::edPasswordKeyUp() {
  lbStatus->clear();
  lbStatus->setPalette(QPalette());
}

bool TFileDecryptionForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == edPassword) {
    if (Event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(Event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        btOKClick();
        // Swallowing Enter stops the default-button handling from running OK a second time.
        return true;
      }
    } else if (Event->type() == QEvent::KeyRelease) {
      // The release of the Enter that ran OK keeps OK's verdict on the screen.
      const int key = static_cast<QKeyEvent*>(Event)->key();
      if (key != Qt::Key_Return && key != Qt::Key_Enter) edPasswordKeyUp();
    }
  }
  return QDialog::eventFilter(Watched, Event);
}

void TFileDecryptionForm::btOKClick() {
  // Only an empty password cancels; blanks are a password the server checks.
  if (edPassword->text().isEmpty()) {
    reject();
    return;
  }
  // Without a file id nothing can be checked, so the typed password is accepted as it is.
  if (FileId.empty()) {
    accept();
    return;
  }
  btOK->setEnabled(false);
  edPassword->setEnabled(false);
  // The wait cursor is removed below whatever the server answers.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  lbStatus->setText("Checking password...");
  bool right = false;
  {
    TTarvik client;
    // The client object exists only for this one check; the dialog acts on its answer once the
    // call returns.
    right = client.CheckFilePassword(FileId, s(edPassword->text()));
  }
  QApplication::restoreOverrideCursor();
  btOK->setEnabled(true);
  edPassword->setEnabled(true);
  // Cancelled (or timed out) while the server was asked: that answer stands.
  if (!isVisible()) return;
  if (right) {
    lbStatus->clear();
    accept();
    return;
  }
  // On a wrong answer the dialog stays open with a red message and focus back in the field for
  // another try.
  lbStatus->setText("The entered file password is not correct.");
  QPalette red = lbStatus->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  lbStatus->setPalette(red);
  edPassword->setFocus();
}

TFilePasswordAnswer ShowFileDecryptionForm(const std::string& FileId, const std::string& FileName) {
  // FileId and FileName are captured by value, so the carried work owns its strings on whichever
  // thread runs it.
  std::function<TFilePasswordAnswer()> ask = [FileId, FileName] {
    TFileDecryptionForm form;
    form.FileId = FileId;
    form.FileName = FileName;
    // The dialog is rejected if the thread waiting for it stops waiting.
    client_ui::CloseWhenCallerGivesUp(&form);
    TFilePasswordAnswer answer;
    answer.Accepted = form.exec() == QDialog::Accepted;
    // UseForSession is read even after a cancel; Password is filled only on acceptance.
    answer.UseForSession = form.ckSave->isChecked();
    if (answer.Accepted) answer.Password = s(form.edPassword->text());
    return answer;
  };
  // With no result from the main-thread call, a value-initialised answer is returned.
  return platform::call_on_main_thread(std::move(ask), platform::kDefaultPromptTimeout)
      .value_or(TFilePasswordAnswer{});
}
