/*
 * Shows one client's transfer in a non-modal dialog. Attach routes the client's started, status
 * and executed callbacks into the window, guarded by a shared flag that the destructor clears.
 * FileProgressStarted records the sender in TarvikControl and starts a half-second timer that
 * polls its sizes into the bar and text. Status calls from another thread are queued onto the
 * window's thread, carrying only the cancel state read at call time. Closing only hides the
 * window, and Detach must run before the client is freed.
 */
#include "drive/drive_progress_form.h"

#include "client/qxutils.h"
#include "client/ui/connection_settings_form.h"
#include "client/ui/marquee_progress_bar.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

// Only this object owns FAlive; each callback holds a weak copy, so it finds the pointer expired
// or false once the window is destroyed.
TFileProgressForm::TFileProgressForm(QWidget* Owner) : QDialog(Owner), FAlive(std::make_shared<bool>(true)) {
  setObjectName(QStringLiteral("TFileProgressForm"));
  setWindowTitle(QStringLiteral("Status"));
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  lbAction = new QLabel(this);
  lbAction->setObjectName(QStringLiteral("lbAction"));
  lbAction->setTextFormat(Qt::PlainText);
  lbAction->setMinimumWidth(360);
  edStatus = new QLineEdit(this);
  edStatus->setObjectName(QStringLiteral("edStatus"));
  edStatus->setReadOnly(true);
  pbStatus = new TMarqueeProgressBar(this);
  pbStatus->setObjectName(QStringLiteral("pbStatus"));
  pbStatus->SetMarquee(true);
  auto* row = new QHBoxLayout;
  btConnection = new QPushButton(QStringLiteral("Connection..."), this);
  btConnection->setObjectName(QStringLiteral("btConnection"));
  btConnection->setToolTip(QStringLiteral("Review connection settings."));
  btConnection->hide();
  btCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btCancel->setObjectName(QStringLiteral("btCancel"));
  row->addWidget(btConnection);
  row->addStretch();
  row->addWidget(btCancel);
  layout->addWidget(lbAction);
  layout->addWidget(edStatus);
  layout->addWidget(pbStatus);
  layout->addLayout(row);
  tmFileProgress = new QTimer(this);
  tmFileProgress->setObjectName(QStringLiteral("tmFileProgress"));
  tmFileProgress->setInterval(500);
  connect(tmFileProgress, &QTimer::timeout, this, [this] { tmFileProgressTimer(); });
  connect(btCancel, &QPushButton::clicked, this, [this] { btCancelClick(); });
  connect(btConnection, &QPushButton::clicked, this, [this] { btConnectionClick(); });
  adjustSize();
  // Centred after adjustSize so the final size is used; with no primary screen the position is
  // left as it is.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

// Callbacks still held by the client then return without touching the window.
TFileProgressForm::~TFileProgressForm() { *FAlive = false; }

void TFileProgressForm::Attach(TTarvik& Client) {
  std::weak_ptr<bool> alive = FAlive;
  Client.OnStarted = [this, alive](TTarvik* Sender, const std::string& Action) {
    if (alive.lock() && *alive.lock()) FileProgressStarted(Sender, Action);
  };
  Client.OnStatus = [this, alive](TTarvik* Sender, const std::string& Text, TResultType ResultType) {
    auto a = alive.lock();
    if (!a || !*a) return;
    // On the window's own thread the sender is still valid, so it is passed through directly.
    if (QThread::currentThread() == thread()) {
      FileProgressStatus(Sender, Text, ResultType);
      return;
    }
    // From the call's worker: the window takes the text on its own thread, with what the
    // sender says now (the sender may be gone by then).
    const bool cancelled = Sender && Sender->Cancelled.load();
    QMetaObject::invokeMethod(
        this,
        [this, alive, cancelled, Text, ResultType] {
          auto b = alive.lock();
          if (!b || !*b) return;
          if (cancelled) {
            close();
            return;
          }
          // The sender is not passed on, so the cancel check in FileProgressStatus relies on the
          // flag captured above.
          FileProgressStatus(nullptr, Text, ResultType);
        },
        Qt::QueuedConnection);
  };
  Client.OnExecuted = [this, alive](TTarvik* Sender, TResultType ResultType) {
    if (alive.lock() && *alive.lock()) FileProgressExecuted(Sender, ResultType);
  };
}

void TFileProgressForm::Detach() {
  // The timer is stopped first, so no tick reads the client after the pointer is cleared.
  tmFileProgress->stop();
  if (TarvikControl) {
    TarvikControl->OnStarted = nullptr;
    TarvikControl->OnStatus = nullptr;
    TarvikControl->OnExecuted = nullptr;
  }
  TarvikControl = nullptr;
}

void TFileProgressForm::FileProgressStarted(TTarvik* Sender, const std::string& Action) {
  btConnection->hide();
  pbStatus->SetMarquee(true);
  tmFileProgress->start();
  // This is the window's only link to the client; the timer, Cancel and Detach all go through it.
  TarvikControl = Sender;
  std::string text = Action;
  if (Sender && !Sender->StatusInfo().empty()) text += " " + Sender->StatusInfo();
  const QString full = QString::fromStdString(text);
  lbAction->setToolTip(full);
  // The text is elided to the label's current width, and the full text stays in the tooltip.
  lbAction->setText(lbAction->fontMetrics().elidedText(full, Qt::ElideRight, lbAction->width()));
  if (isHidden()) show();
}

void TFileProgressForm::FileProgressStatus(TTarvik* Sender, const std::string& Text, TResultType ResultType) {
  // The sign-in status closes the window rather than being shown.
  if ((Sender && Sender->Cancelled.load()) || Text == "Trying to sign in...") {
    close();
    return;
  }
  edStatus->setText(QString::fromStdString(Text));
  if (ResultType == rtConnectionError || ResultType == rtProxyError) ShowConnectionButton();
}

void TFileProgressForm::FileProgressExecuted(TTarvik* Sender, TResultType ResultType) {
  pbStatus->SetMarquee(false);
  if (ResultType == rtConnectionError || ResultType == rtProxyError) ShowConnectionButton();
  // Failures other than cancellation leave the window open with its last status text, for the user
  // to read.
  if (ResultType == rtOK || (Sender && Sender->Cancelled.load())) close();
}

void TFileProgressForm::ShowConnectionButton() {
  btConnection->show();
  btConnection->setDefault(true);
}

std::string TFileProgressForm::ProgressText(std::int64_t Done, std::int64_t Size, std::int64_t LimitKB) {
  // Example: 1024 of 8192 gives 12.5, which prints as "12.50%"; a size of zero or less prints
  // "0.00%".
  const double percent = Size > 0 ? static_cast<double>(Done) / static_cast<double>(Size) * 100.0 : 0.0;
  char number[32];
  std::snprintf(number, sizeof number, "%.2f%%", percent);
  std::string text = std::string(number) + " [" + FormatByteSize(Done) + "/" + FormatByteSize(Size) + "]";
  if (LimitKB > 0) text += " [limited to " + std::to_string(LimitKB) + "KB/s]";
  return text;
}

void TFileProgressForm::tmFileProgressTimer() {
  if (!isVisible() || !TarvikControl) return;
  const std::int64_t size = TarvikControl->FileSize();
  const std::int64_t done = TarvikControl->DoneSize();
  // The marquee keeps running until both sizes are known.
  if (size <= 0 || done <= 0) return;
  pbStatus->SetMarquee(false);
  // Example: 4096 of 8192 rounds to 50; a done size above the total would round past 100, so the
  // bar value is clamped.
  const long position = std::lround(static_cast<double>(done) / static_cast<double>(size) * 100.0);
  pbStatus->setValue(static_cast<int>(std::min<long>(position, 100)));
  edStatus->setText(QString::fromStdString(ProgressText(done, size, TarvikControl->LimitedByteRate.load())));
  // Polling stops only at exactly 100, and the last text stays on screen.
  if (position == 100) tmFileProgress->stop();
}

void TFileProgressForm::StopTransfer() {
  // The button stays disabled while Stop runs and is enabled again for the next transfer.
  btCancel->setEnabled(false);
  edStatus->setText(QStringLiteral("Cancelling..."));
  if (TarvikControl) TarvikControl->Stop();
  btCancel->setEnabled(true);
}

void TFileProgressForm::btCancelClick() {
  StopTransfer();
  close();
}

void TFileProgressForm::btConnectionClick() {
  // The settings dialog runs modally, and the status window closes once it returns.
  TConnectionSettingsForm settings(this);
  settings.exec();
  close();
}

void TFileProgressForm::closeEvent(QCloseEvent* Event) {
  // The window's own close button cancels the transfer first, as Cancel does.
  if (Event->spontaneous()) StopTransfer();
  // Closes made by the code (cancelled, OK, sign-in) skip StopTransfer but still stop the timer.
  tmFileProgress->stop();
  Event->accept();  // hides: the window is not freed by closing
}
