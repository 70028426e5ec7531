// The options of secure share links: expiry, download limit, drop folder, password and
// the recipient details, checked against the organisation's sharing rules before the
// caller asks the server for the links.
//
//   TShareLinkForm form(owner);            // reads the rules from the session's UserInfo
//   form.HasFile = true;
//   form.edFiles->setPlainText(names);
//   if (form.exec() == QDialog::Accepted) { ... form.Choice() ... }
#pragma once

#include "client/tarvik_api_records.h"
#include "dialog/dialog_hooks.h"
#include "dialog/share_policy.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TShareLinkForm : public QDialog {
 public:
  // Policy: the rules to apply (the session's UserInfo when not given).
  explicit TShareLinkForm(QWidget* Owner = nullptr);
  TShareLinkForm(const TUserInfo& Policy, QWidget* Owner);

  QLabel* lbLink;
  QPlainTextEdit* edFiles;
  QCheckBox* ckShortLinks;
  QCheckBox* ckExpiration;
  QLineEdit* edDays;
  QLineEdit* edHours;
  QLineEdit* edMinutes;
  QCheckBox* ckDownloads;
  QLineEdit* edDownloads;
  QCheckBox* ckDropFolder;
  QLabel* lbPassword;
  QLineEdit* edPassword;
  QLineEdit* edPasswordConfirm;
  QLabel* lbRecipientName;
  QLineEdit* edRecipientName;
  QLabel* lbRecipientEmail;
  QLineEdit* edRecipientEmail;
  QLabel* lbSharingPurpose;
  QPlainTextEdit* edSharingPurpose;
  QPushButton* btOk;
  QPushButton* btCancel;

  // Set by the caller before showing.
  bool HasFile = false;
  bool HasFolder = false;

  // The fields as the caller reads them after OK: trimmed texts; the expiry reads "0"
  // while "Expire after" is not ticked, the download limit "0" while its box is not.
  TShareLinkChoice Choice() const;

  // The OK checks; true when the form may close. A failure has shown its box and focused
  // its field.
  bool CheckFields();

  const TMaxExpiry& MaxExpiry() const { return FMaxExpiry; }
  static constexpr int kClientWidth = 474;
  static constexpr int kClientHeight = 352;

 protected:
  void showEvent(QShowEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void Build();
  void ApplyPolicy();
  void UpdatePasswordLabel();
  void ExpirationToggled();
  void DownloadsToggled();
  void DownloadsChanged();
  void PlaceRecipientRows();
  bool Fail(const std::string& Text, QWidget* Field);

  TUserInfo FPolicy;
  TMaxExpiry FMaxExpiry;
};
