// TProgressForm: the "Status" window of Velmo.Dialog. Bound to a client's events, it shows
// the running call's action and status, a progress bar and, for transfers, the percentage
// and sizes; it offers Cancel and, after connection or proxy failures, the connection
// settings. While a call of its client runs, the program's main window (when it has one)
// is disabled.
//
//   TProgressForm progress;            // hidden until a call starts
//   progress.MainWindow = &dialog;     // none in verb mode
//   progress.Bind(client);             // OnStarted, OnStatus, OnExecuted
//
// Closing the window only hides it; closing it from its title bar, Cancel and Escape stop
// the running call. The form must outlive the client's calls (free the client first).
#pragma once

#include "client/tarvik_api.h"

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class TMarqueeProgressBar;

// The percentage of a transfer with its sizes: "25.00% [1.00 MB/4.00 MB]" (the user's
// decimal separator), then the byte-rate limit when there is one: " [limited to 200KB/s]",
// or with Parentheses " (limited to 200KB/s)".
std::string TransferProgressText(std::int64_t DoneSize, std::int64_t FileSize, std::int64_t LimitedByteRate,
                                 bool Parentheses = false);
// The bar's position of a transfer: DoneSize of FileSize in percent, rounded.
int TransferPercent(std::int64_t DoneSize, std::int64_t FileSize);

class TProgressForm : public QDialog {
 public:
  explicit TProgressForm(QWidget* Parent = nullptr);
  ~TProgressForm() override;

  QLabel* lbAction;
  QPlainTextEdit* edStatus;
  TMarqueeProgressBar* pbStatus;
  QPushButton* btCancel;
  QPushButton* btSettings;  // "Connection..."
  QTimer* tmFileProgress;
  std::string LastResponseFile;  // unused in this program
  bool Closeable = false;        // false: closing only hides the window
  TTarvik* TarvikControl = nullptr;
  QPointer<QWidget> hMain;  // the main window of the running call

  // The program's main window (the open/save dialog); null in verb mode.
  QPointer<QWidget> MainWindow;

  // Binds the client's OnStarted, OnStatus and OnExecuted to this window.
  void Bind(TTarvik& Client);

  void TarvikStarted(TTarvik* Sender, const std::string& Action);
  // May be called on the client's worker: the work is carried to this window's thread.
  void TarvikStatusChanged(TTarvik* Sender, const std::string& Status, TResultType ResultType);
  void TarvikExecuted(TTarvik* Sender, TResultType ResultType);
  void btCancelClick();
  void btSettingsClick();
  void edStatusEnter();
  void tmFileProgressTimer();

  // The whole action text (lbAction shows it cut with an ellipsis).
  QString ActionText() const { return FActionText; }

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;
  void resizeEvent(QResizeEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void SetActionText(const QString& Text);
  // Cancel's steps before the window closes.
  void StopCall();
  void EnableMain();

  QString FActionText;
};

// Binds Client to a progress window of its own that lives as long as the program (for
// clients whose owner keeps no progress window, such as a form's own client).
void BindStandaloneProgress(TTarvik& Client);
