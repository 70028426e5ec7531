// TFileProgressForm: the drive's transfer status window ("Status"). Bound to one client
// object's events, it shows the action, the status texts and, twice a second, the
// transferred share; Cancel stops the transfer; "Connection..." opens the connection
// settings after a connection or proxy failure. Closing only hides it.
//
//   auto* status = new TFileProgressForm(nullptr);
//   TTarvik client;
//   status->Attach(client);
//   client.DownloadFile(...);
//   status->Detach();          // before the client goes
#pragma once

#include "client/tarvik_api.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TMarqueeProgressBar;

class TFileProgressForm : public QDialog {
 public:
  explicit TFileProgressForm(QWidget* Owner = nullptr);
  ~TFileProgressForm() override;

  QLabel* lbAction;
  QLineEdit* edStatus;
  TMarqueeProgressBar* pbStatus;
  QPushButton* btCancel;
  QPushButton* btConnection;
  QTimer* tmFileProgress;
  // The client whose events the window shows (set by its OnStarted).
  TTarvik* TarvikControl = nullptr;

  // Gives Client's OnStarted, OnStatus and OnExecuted to this window.
  void Attach(TTarvik& Client);
  // Lets go of the client (its events and the timer); call before the client is freed.
  void Detach();

  void FileProgressStarted(TTarvik* Sender, const std::string& Action);
  void FileProgressStatus(TTarvik* Sender, const std::string& Text, TResultType ResultType);
  void FileProgressExecuted(TTarvik* Sender, TResultType ResultType);
  void tmFileProgressTimer();
  void btCancelClick();
  void btConnectionClick();

  // The status text of the timer: "12.50% [1.00 KB/8.00 KB]" and, with a rate limit in
  // KB/s, " [limited to 100KB/s]".
  static std::string ProgressText(std::int64_t Done, std::int64_t Size, std::int64_t LimitKB);

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  void ShowConnectionButton();
  // The steps of Cancel, without the close.
  void StopTransfer();
  std::shared_ptr<bool> FAlive;
};
