// A share by e-mail: the recipient (picked from the contacts or typed), the sender's name,
// a message, short links, expiry and password, checked against the organisation's sharing
// rules (expiry and password; e-mail shares know no download limit or recipient details).
#pragma once

#include "client/tarvik_api_records.h"
#include "dialog/dialog_hooks.h"
#include "dialog/share_policy.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class TTarvik;

class TShareMailForm : public QDialog {
 public:
  // Fills the contacts through Client (nullptr: no contacts); the rules come from Policy
  // (the session's UserInfo when not given).
  TShareMailForm(TTarvik* Client, QWidget* Owner = nullptr);
  TShareMailForm(TTarvik* Client, const TUserInfo& Policy, QWidget* Owner);

  QComboBox* cbAddr;
  QLineEdit* edFrom;
  QLineEdit* edLink;
  QPlainTextEdit* edMess;
  QCheckBox* ckShortLinks;
  QCheckBox* ckExpiration;
  QLineEdit* edDays;
  QLineEdit* edHours;
  QLineEdit* edMinutes;
  QLabel* lbPassword;
  QLineEdit* edPassword;
  QLineEdit* edPasswordConfirm;
  QPushButton* btOk;
  QPushButton* btCancel;

  // The address of a recipient entry: when the text holds "@" and a "(" followed by a
  // ")", the part between the first "(" and the first ")" after it; otherwise the text.
  static std::string ExtractEmail(const std::string& ContactName);
  // The contact list's entry for a contact: "Name (address)" when it has an address, so
  // that picking it yields the address; the name alone otherwise.
  static std::string ContactEntry(const TContact& Contact);

  // The fields after OK; Recipient is already the extracted address. The expiry reads "0"
  // while "Expire after:" is not ticked.
  TShareMailChoice Choice() const;
  bool CheckFields();

  static constexpr int kClientWidth = 464;
  static constexpr int kClientHeight = 341;

 private:
  void Build();
  void ApplyPolicy();
  void FillContacts(TTarvik& Client);
  void ExpirationToggled();
  bool Fail(const std::string& Text, QWidget* Field);

  TUserInfo FPolicy;
  TMaxExpiry FMaxExpiry;
};
