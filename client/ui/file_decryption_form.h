// The file-password prompt: asks for the password of an encrypted file and, with a file
// id, checks it with the server before it closes with OK. "Use this password for current
// session" (ticked by default) tells the creator to keep it for the rest of the session.
// In the drive program it counts down and cancels itself after 60 seconds, so a
// file-system request waiting on it is let go.
//
//   TFileDecryptionForm form;
//   form.FileId = id;  form.FileName = "report.pdf";
//   if (form.exec() == QDialog::Accepted) use(form.edPassword->text(), form.ckSave->isChecked());
//
// ShowFileDecryptionForm() is that as the client's password hook wants it (any thread).
#pragma once

#include "client/tarvik_api_methods.h"

#include <QDialog>

#include <chrono>
#include <cstdint>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;

class TFileDecryptionForm : public QDialog {
 public:
  explicit TFileDecryptionForm(QWidget* Owner = nullptr);

  QLabel* lbEncrypted;
  QWidget* pnPassword;
  QLabel* lbPassword;
  QLineEdit* edPassword;
  QCheckBox* ckSave;
  QLabel* lbStatus;
  QLabel* lbTimeout;
  QPushButton* btOK;
  QPushButton* btCancel;
  QTimer* tmActivate;  // brings the window to the front until it is there
  QTimer* tmTimeout;   // the drive program's countdown

  std::string FileId;
  std::string FileName;
  bool IsVelmoDrive = false;  // the running program is the drive program
  std::int32_t ShowTimeout = 60;  // seconds left

  // The length of one countdown second (tests shorten it instead of waiting).
  static inline std::chrono::milliseconds CountdownTick{1000};

  void FormCreate();
  void FormShow();
  void FormActivate();
  void tmActivateTimer();
  void tmTimeoutTimer();
  void edPasswordChange();
  void edPasswordKeyUp();
  void btOKClick();

 protected:
  void showEvent(QShowEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
};

// The prompt for FileId and FileName, shown modally on the GUI thread (carried there and
// waited for when called from another thread; cancelled when nobody answers in time).
TFilePasswordAnswer ShowFileDecryptionForm(const std::string& FileId, const std::string& FileName);
