/*
 * Builds the email variant of the secure share. The recipient comes from an editable combo filled
 * with the user's contacts, alongside the sender's name, a message, short links, expiry and a
 * password under the organisation's rules. The constructor builds the widgets, prefills the sender
 * with the policy's user name, applies the rules, and lists contacts only when a client is given.
 * CheckFields runs on "Send". Choice turns the combo text back into a bare address with
 * ExtractEmail, which reverses the "Name (email)" form that ContactEntry writes.
 */
#include "dialog/file_share_mail_form.h"

#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "dialog/action_form_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using action_forms::FieldText;
using action_forms::Label;
using action_forms::NumberField;
using action_forms::Trim;

namespace {

constexpr int kLabelWidth = 116;
constexpr int kNumberWidth = 40;
constexpr int kFieldLeft = 130;
constexpr int kFieldWidth = 322;

// A line edit in the right-hand column, spanning x 130 to 452 at height Y.
QLineEdit* Field(QWidget* Parent, int Y) {
  auto* e = new QLineEdit(Parent);
  e->setGeometry(kFieldLeft, Y, kFieldWidth, 22);
  return e;
}

}  // namespace

TShareMailForm::TShareMailForm(TTarvik* Client, QWidget* Owner)
    : TShareMailForm(Client, SessionSnapshot().UserInfo, Owner) {}

TShareMailForm::TShareMailForm(TTarvik* Client, const TUserInfo& Policy, QWidget* Owner)
    : QDialog(Owner), FPolicy(Policy) {
  setWindowTitle("Secure Share (via email)");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  Build();
  edFrom->setText(QString::fromStdString(FPolicy.Name));
  ApplyPolicy();
  // A null client leaves the combo empty, and the user types the address.
  if (Client) FillContacts(*Client);
  action_forms::CenterOnMainForm(this, Owner);
}

void TShareMailForm::Build() {
  setFixedSize(kClientWidth, kClientHeight);
  Label(this, "User email:", 12, 14, kLabelWidth);
  cbAddr = new QComboBox(this);
  cbAddr->setEditable(true);
  // Typed addresses are not added to the list; CheckFields and Choice read them through
  // currentText.
  cbAddr->setInsertPolicy(QComboBox::NoInsert);
  cbAddr->setGeometry(kFieldLeft, 10, kFieldWidth, 24);
  Label(this, "Your name:", 12, 44, kLabelWidth);
  edFrom = Field(this, 40);
  edFrom->setToolTip("Your name to be identified by friend");
  Label(this, "File(s):", 12, 72, kLabelWidth);
  edLink = Field(this, 68);
  edLink->setReadOnly(true);
  edLink->setToolTip("File(s) download link(s)");
  Label(this, "Message:", 12, 100, kLabelWidth);
  edMess = new QPlainTextEdit(this);
  edMess->setGeometry(kFieldLeft, 96, kFieldWidth, 86);
  edMess->setToolTip("Message text");

  ckShortLinks = new QCheckBox("Short link(s)", this);
  ckShortLinks->setGeometry(kFieldLeft, 188, 200, 22);
  ckExpiration = new QCheckBox("Expire after:", this);
  ckExpiration->setGeometry(12, 216, 116, 22);
  edDays = NumberField(this, kFieldLeft, 216, kNumberWidth);
  Label(this, "day(s)", 174, 218, 44);
  edHours = NumberField(this, 222, 216, kNumberWidth);
  Label(this, "hour(s)", 266, 218, 50);
  edMinutes = NumberField(this, 320, 216, kNumberWidth);
  Label(this, "minute(s)", 364, 218, 90);

  lbPassword = Label(this, "Password:", 12, 250, kLabelWidth);
  edPassword = Field(this, 246);
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setToolTip("Password to access the file(s)");
  Label(this, "Confirm password:", 12, 278, kLabelWidth);
  edPasswordConfirm = Field(this, 274);
  edPasswordConfirm->setEchoMode(QLineEdit::Password);
  edPasswordConfirm->setToolTip("Password to access the file(s), same as above");

  btOk = new QPushButton("Send", this);
  btOk->setDefault(true);
  btOk->setGeometry(kClientWidth - 12 - 80 - 6 - 80, kClientHeight - 36, 80, 26);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setGeometry(kClientWidth - 12 - 80, kClientHeight - 36, 80, 26);

  connect(ckExpiration, &QCheckBox::toggled, this, [this] { ExpirationToggled(); });
  connect(btOk, &QPushButton::clicked, this, [this] {
    if (CheckFields()) accept();
  });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TShareMailForm::ApplyPolicy() {
  // Unlike the link form, this label depends only on the policy flag, not on the short-links box.
  if (FPolicy.LinkSharingRequiresPassword) lbPassword->setText("Password (required):");
  FMaxExpiry = SplitMaxExpiry(FPolicy.LinkSharingExpireTime);
  action_forms::ShowMaxExpiry(FMaxExpiry, ckExpiration, edDays, edHours, edMinutes);
  ExpirationToggled();
}

void TShareMailForm::FillContacts(TTarvik& Client) {
  cbAddr->clear();
  Client.SetStatusInfo("");
  std::vector<TContact> contacts;
  // A failed listing leaves the combo empty, because it was cleared first.
  if (!Client.GetContactsList(contacts)) return;
  for (const TContact& c : contacts)
    if (!c.IsGroup) cbAddr->addItem(QString::fromStdString(ContactEntry(c)));
  // Clearing the edit text leaves no contact preselected.
  cbAddr->setEditText({});
}

void TShareMailForm::ExpirationToggled() {
  action_forms::EnableExpiryFields(ckExpiration, edDays, edHours, edMinutes);
}

std::string TShareMailForm::ExtractEmail(const std::string& ContactName) {
  if (ContactName.find('@') == std::string::npos) return ContactName;
  const auto open = ContactName.find('(');
  const auto close = ContactName.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return ContactName;
  return ContactName.substr(open + 1, close - open - 1);
}

std::string TShareMailForm::ContactEntry(const TContact& Contact) {
  // A contact without an email shows only its name, which ExtractEmail then returns whole.
  if (Contact.Email.empty()) return Contact.Name;
  return Contact.Name + " (" + Contact.Email + ")";
}

bool TShareMailForm::Fail(const std::string& Text, QWidget* Field) {
  action_forms::InformationBox(Text);
  if (Field) Field->setFocus();
  return false;
}

bool TShareMailForm::CheckFields() {
  // The only test on the address is an '@' somewhere in the text.
  if (cbAddr->currentText().indexOf('@') < 0)
    return Fail("There is no email entered.\rPlease enter an email address.", cbAddr);
  // The maximum expiry is checked whenever the rules set one, even with the box unticked; a zero
  // expiry fails only while the box is ticked.
  if (FMaxExpiry.Present) {
    const std::int64_t minutes = ExpiryMinutes(FieldText(edDays), FieldText(edHours), FieldText(edMinutes));
    if (minutes > FMaxExpiry.TotalMinutes)
      return Fail("Shared link(s) expiration timeout could not be more than " + FMaxExpiry.Days + " day(s), " +
                      FMaxExpiry.Hours + " hour(s), " + FMaxExpiry.Minutes +
                      " minute(s), according to your organization sharing policies.",
                  edDays);
    if (ckExpiration->isChecked() && minutes == 0)
      return Fail("Shared link(s) expiration timeout could not be zero, according to your organization sharing policies.",
                  edDays);
  }
  if (edPassword->text().isEmpty() && FPolicy.LinkSharingRequiresPassword)
    return Fail("Password is required by your organization sharing policies.", edPassword);
  // Two empty password fields pass when the policy does not require a password.
  if (edPassword->text() != edPasswordConfirm->text())
    return Fail("Please enter the same password in both \"Password\" and \"Confirm\" fields.", edPassword);
  return true;
}

// The recipient is extracted whether the text was picked from the list or typed. The message,
// sender name and password are passed on untrimmed.
TShareMailChoice TShareMailForm::Choice() const {
  TShareMailChoice c;
  c.Recipient = ExtractEmail(cbAddr->currentText().toStdString());
  c.ShortLinks = ckShortLinks->isChecked();
  c.Password = FieldText(edPassword);
  const bool expires = ckExpiration->isChecked();
  c.Days = expires ? Trim(FieldText(edDays)) : "0";
  c.Hours = expires ? Trim(FieldText(edHours)) : "0";
  c.Minutes = expires ? Trim(FieldText(edMinutes)) : "0";
  c.MessageText = action_forms::MemoText(edMess);
  c.SenderName = FieldText(edFrom);
  return c;
}
