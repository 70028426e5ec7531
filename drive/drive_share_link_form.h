// TFileShareLinkForm: "Secure Share", the share-link window of the drive's search
// window. It obeys the account's sharing policies (password, expiry, download limit,
// recipient fields), makes the links on the server and puts them on the clipboard. It
// stays open until Cancel or its close button, and frees itself when closed.
#pragma once

#include "client/tarvik_api_records.h"

#include <QDialog>

#include <cstdint>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TTarvik;

// The sharing policy's expiry, "days:hours:minutes", split at its first and last ":".
// Each part is a whole number (0 when it is not one), kept within 0..999999999, so that
// the length in minutes is computed without overflow.
struct TShareExpiry {
  std::int64_t Days = 0;
  std::int64_t Hours = 0;
  std::int64_t Minutes = 0;
  std::int64_t TotalMinutes() const { return Days * 1440 + Hours * 60 + Minutes; }
};
TShareExpiry ParseShareExpiry(const std::string& Text);
// A number of an edit: its whole value within 0..999999999, 0 when it is not a number.
std::int64_t ShareNumber(const std::string& Text);

class TFileShareLinkForm : public QDialog {
 public:
  // Policy: the signed-in user's sharing options (the session's user information).
  TFileShareLinkForm(QWidget* Owner, const std::string& AFileId, const std::string& AFileName, bool AHasFile,
                     const TUserInfo& Policy);

  std::string FileId;
  std::string FileName;
  bool HasFile = false;
  bool HasFolder = false;

  QPlainTextEdit* edFiles;
  QCheckBox* ckExpiration;
  QLineEdit* edDays;
  QLineEdit* edHours;
  QLineEdit* edMinutes;
  QCheckBox* ckDownloads;
  QLineEdit* edDownloads;
  QLabel* lbPassword;
  QLineEdit* edPassword;
  QLineEdit* edPasswordConfirm;
  QCheckBox* ckShortLinks;
  QCheckBox* ckDropFolder;
  QLabel* lbRecipientName;
  QLineEdit* edRecipientName;
  QLabel* lbRecipientEmail;
  QLineEdit* edRecipientEmail;
  QLabel* lbSharingPurpose;
  QPlainTextEdit* edSharingPurpose;
  QProgressBar* aiShare;  // the activity indicator
  QPushButton* btShare;
  QPushButton* btCancel;

  void FormActivate();
  void ckDownloadsClick();
  void edDownloadsChange();
  void ckShortLinksClick();
  void ckExpirationClick();
  void btShareClick();
  // The first policy check that refuses the entered values (after its message box and
  // with the focus on its field), or empty when the values may be shared.
  std::string CheckPolicies();
  bool PasswordRequired() const;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void SetPasswordLabel();
  void Refuse(const std::string& Text, QWidget* Field);
  TUserInfo FPolicy;
  TShareExpiry FExpiry;
  bool FHasExpiry = false;
  std::string FRefusal;
};
