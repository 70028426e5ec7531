/*
 * Drives the status window from a client's callbacks. TarvikStarted shows and centres the window
 * and disables the main window, and TarvikStatusChanged shows status text, moving to the GUI
 * thread when needed. TarvikExecuted stops the marquee, re-enables the main window and hides the
 * form on success or cancel. While a call runs, a half-second timer polls the client's sizes and
 * turns the bar from marquee into a percentage.
 */
#include "dialog/progress_form.h"

#include "client/qxutils.h"
#include "client/ui/connection_settings_form.h"
#include "client/ui/form_support.h"
#include "client/ui/marquee_progress_bar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

using client_ui::q;

std::string TransferProgressText(std::int64_t DoneSize, std::int64_t FileSize, std::int64_t LimitedByteRate,
                                 bool Parentheses) {
  // A zero or negative FileSize gives 0% instead of dividing by zero. Example: 1,048,576 of
  // 4,194,304 gives 25.00.
  const double percent = FileSize > 0 ? static_cast<double>(DoneSize) / static_cast<double>(FileSize) * 100.0 : 0.0;
  std::string text = QLocale().toString(percent, 'f', 2).toStdString() + "% [" + FormatByteSize(DoneSize) + "/" +
                     FormatByteSize(FileSize) + "]";
  if (LimitedByteRate > 0) {
    const std::string rate = std::to_string(LimitedByteRate);
    // The rate is printed as the number stored in LimitedByteRate with "KB/s" after it, without
    // any conversion.
    text += Parentheses ? " (limited to " + rate + "KB/s)" : " [limited to " + rate + "KB/s]";
  }
  return text;
}

int TransferPercent(std::int64_t DoneSize, std::int64_t FileSize) {
  if (FileSize <= 0) return 0;
  // Rounds to the nearest whole percent: 1 of 3 gives 33, and 999 of 1000 gives 100 before the
  // transfer ends.
  return static_cast<int>(std::lround(static_cast<double>(DoneSize) / static_cast<double>(FileSize) * 100.0));
}

TProgressForm::TProgressForm(QWidget* Parent) : QDialog(Parent) {
  setWindowTitle("Status");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  resize(474, 171);
  lbAction = new QLabel(this);
  lbAction->setTextFormat(Qt::PlainText);  // names and texts from the service, never markup
  lbAction->setMinimumWidth(100);
  // The Ignored horizontal policy lets the label shrink below its text's width, and SetActionText
  // elides the text to fit.
  lbAction->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  edStatus = new QPlainTextEdit(this);
  edStatus->setReadOnly(true);
  edStatus->setFrameShape(QFrame::NoFrame);
  edStatus->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The filter catches focus-in on edStatus, which turns on its scroll bar.
  edStatus->installEventFilter(this);
  pbStatus = new TMarqueeProgressBar(this);
  btCancel = new QPushButton("Cancel", this);
  btSettings = new QPushButton("Connection...", this);
  btSettings->setToolTip("Review connection settings.");
  btSettings->hide();
  tmFileProgress = new QTimer(this);
  // Every 500 ms while a call runs, the timer polls the transfer sizes.
  tmFileProgress->setInterval(500);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btSettings);
  buttons->addWidget(btCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lbAction);
  layout->addWidget(edStatus, 1);
  layout->addWidget(pbStatus);
  layout->addLayout(buttons);

  connect(btCancel, &QPushButton::clicked, this, [this] { btCancelClick(); });
  connect(btSettings, &QPushButton::clicked, this, [this] { btSettingsClick(); });
  connect(tmFileProgress, &QTimer::timeout, this, [this] { tmFileProgressTimer(); });

  // FormCreate.
  pbStatus->SetMarquee(true);
}

// Re-enables the main window so it is not left disabled when the form goes away during a call.
TProgressForm::~TProgressForm() { EnableMain(); }

void TProgressForm::Bind(TTarvik& Client) {
  // Each callback holds a QPointer, so once the form has been deleted the client's events do
  // nothing instead of reaching freed memory.
  QPointer<TProgressForm> self(this);
  Client.OnStarted = [self](TTarvik* Sender, const std::string& Action) {
    if (self) self->TarvikStarted(Sender, Action);
  };
  Client.OnStatus = [self](TTarvik* Sender, const std::string& Status, TResultType ResultType) {
    if (self) self->TarvikStatusChanged(Sender, Status, ResultType);
  };
  Client.OnExecuted = [self](TTarvik* Sender, TResultType ResultType) {
    if (self) self->TarvikExecuted(Sender, ResultType);
  };
}

void TProgressForm::SetActionText(const QString& Text) {
  FActionText = Text;
  // The text is elided to the label's current width, with a floor of 50 px so that a label not yet
  // laid out still shows something. The full text stays in FActionText for re-eliding.
  lbAction->setText(lbAction->fontMetrics().elidedText(Text, Qt::ElideRight, std::max(lbAction->width(), 50)));
}

void TProgressForm::resizeEvent(QResizeEvent* Event) {
  QDialog::resizeEvent(Event);
  // Re-elides from the full text, because the label's width changes with the window.
  SetActionText(FActionText);
}

void TProgressForm::EnableMain() {
  if (hMain) hMain->setEnabled(true);
}

void TProgressForm::TarvikStarted(TTarvik* Sender, const std::string& Action) {
  btSettings->hide();
  pbStatus->SetMarquee(true);
  tmFileProgress->start();
  TarvikControl = Sender;
  // Takes a snapshot of MainWindow, so that EnableMain re-enables the window that was disabled for
  // this call.
  hMain = MainWindow;
  std::string text = Action;
  const std::string info = Sender ? Sender->StatusInfo() : std::string();
  if (!info.empty()) text += " " + info;
  SetActionText(q(text));
  if (hMain) hMain->setEnabled(false);
  if (!isVisible()) {
    QWidget* centre = hMain ? hMain.data() : nullptr;
    const QRect around = centre ? centre->frameGeometry()
                                : (QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry()
                                                                 : QRect());
    // Centres the form on the main window's frame, or on the primary screen's free area. With
    // neither, the form's position is left as it is.
    if (around.isValid()) move(around.center() - rect().center());
    show();
  }
}

void TProgressForm::TarvikStatusChanged(TTarvik* Sender, const std::string& Status, TResultType ResultType) {
  // The method is called from a thread other than the form's. Status is copied into the lambda and
  // the call is queued to the form's thread, where the same checks run again.
  if (QThread::currentThread() != thread()) {
    QPointer<TProgressForm> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, Sender, Status, ResultType] {
          if (self) self->TarvikStatusChanged(Sender, Status, ResultType);
        },
        Qt::QueuedConnection);
    return;
  }
  // A cancelled client or the sign-in message hides the window. This close is not spontaneous, so
  // closeEvent does not stop the call.
  if ((Sender && Sender->Cancelled) || Status == "Trying to sign in...") {
    close();
    return;
  }
  edStatus->setPlainText(q(Status));
  // repaint paints the text at once instead of waiting for the event loop.
  edStatus->repaint();
  if (ResultType == rtConnectionError || ResultType == rtProxyError) {
    btSettings->show();
    btSettings->setDefault(true);
  }
}

void TProgressForm::TarvikExecuted(TTarvik* Sender, TResultType ResultType) {
  if (ResultType == rtOK) close();
  // Whatever the outcome, the bar stops moving. On failure the window stays shown with the last
  // status, and with Connection... for connection and proxy errors.
  pbStatus->SetMarquee(false);
  if (ResultType == rtConnectionError || ResultType == rtProxyError) {
    btSettings->show();
    btSettings->setDefault(true);
  }
  EnableMain();
  if (ResultType == rtOK || (Sender && Sender->Cancelled)) close();
  // The call is over: its sizes are gone, and the client may be freed while the window
  // still shows the outcome.
  tmFileProgress->stop();
  TarvikControl = nullptr;
}

void TProgressForm::tmFileProgressTimer() {
  // Does nothing while the form is hidden or between calls, when TarvikControl is null.
  if (!isVisible() || !TarvikControl) return;
  const std::int64_t size = TarvikControl->FileSize();
  const std::int64_t done = TarvikControl->DoneSize();
  // While the size is unknown or nothing has been done yet, the marquee keeps running.
  if (size <= 0 || done <= 0) return;
  pbStatus->SetMarquee(false);
  const int percent = TransferPercent(done, size);
  // The bar value is clamped to 100, because DoneSize can exceed FileSize.
  pbStatus->setValue(std::min(percent, 100));
  edStatus->setPlainText(q(TransferProgressText(done, size, TarvikControl->LimitedByteRate.load())));
  // The timer stops at 100%, and the next TarvikStarted starts it again.
  if (percent >= 100) tmFileProgress->stop();
}

void TProgressForm::StopCall() {
  // Cancel is disabled while Stop runs, and repaint shows "Cancelling..." before Stop is called.
  btCancel->setEnabled(false);
  edStatus->setPlainText("Cancelling...");
  repaint();
  if (TarvikControl) TarvikControl->Stop();
  btCancel->setEnabled(true);
}

void TProgressForm::btCancelClick() {
  StopCall();
  close();
}

// Escape goes through reject, so it stops the call just as Cancel does.
void TProgressForm::reject() { btCancelClick(); }

void TProgressForm::btSettingsClick() {
  TConnectionSettingsForm form(this);
  form.exec();
  // After the settings dialog is closed, the status window is hidden as well.
  close();
}

// The scroll bar appears only once the status text has focus.
void TProgressForm::edStatusEnter() { edStatus->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn); }

bool TProgressForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == edStatus && Event->type() == QEvent::FocusIn) edStatusEnter();
  return QDialog::eventFilter(Watched, Event);
}

void TProgressForm::closeEvent(QCloseEvent* Event) {
  // The title bar's close button stops the call as Cancel does.
  if (Event->spontaneous()) StopCall();
  // Ignoring the event keeps the form alive. It is only hidden, and the main window is enabled
  // again.
  Event->ignore();
  hide();
  EnableMain();
}

void BindStandaloneProgress(TTarvik& Client) {
  // The form has no parent, so only the aboutToQuit connection frees it.
  auto* form = new TProgressForm;
  QPointer<TProgressForm> guard(form);
  if (QCoreApplication::instance())
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, form, [guard] { delete guard; });
  form->Bind(Client);
}
