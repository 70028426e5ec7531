/*
 * Builds the secure-share dialog and applies the organisation's link-sharing rules, held in its
 * own copy of a TUserInfo. The constructor's order matters. Build creates every widget and
 * connects the handlers. ApplyPolicy then ticks and fills fields, which fires those handlers.
 * PlaceRecipientRows shows only the recipient rows the rules ask for and shrinks the dialog to fit
 * them, and resizeEvent moves the buttons to follow each resize. On "Share", CheckFields validates
 * before accept, and Choice turns the fields into strings for the caller.
 */
#include "dialog/file_share_link.h"

#include "client/tarvik_api_session.h"
#include "dialog/action_form_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using action_forms::FieldText;
using action_forms::Label;
using action_forms::NumberField;
using action_forms::Trim;

namespace {

constexpr int kLabelWidth = 130;
constexpr int kNumberWidth = 50;
// The field column runs from x 150 for 312 px, ending at 462, the same right edge as the files
// memo (12 + 450).
constexpr int kFieldLeft = 150;
constexpr int kFieldWidth = 312;
// The designed tops of the recipient rows; hidden rows close up.
constexpr int kNameTop = 266;
constexpr int kEmailTop = 294;
constexpr int kReasonTop = 322;

}  // namespace

// FPolicy is a copy, so a change to the session after construction does not reach an open form.
TShareLinkForm::TShareLinkForm(QWidget* Owner) : TShareLinkForm(SessionSnapshot().UserInfo, Owner) {}

TShareLinkForm::TShareLinkForm(const TUserInfo& Policy, QWidget* Owner) : QDialog(Owner), FPolicy(Policy) {
  setWindowTitle("Secure Share");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  Build();
  ApplyPolicy();
  action_forms::CenterOnMainForm(this, Owner);
}

// Widgets are laid out for the designed height of 352. The buttons only get a size here; their
// position comes from resizeEvent.
void TShareLinkForm::Build() {
  setFixedSize(kClientWidth, kClientHeight);
  lbLink = Label(this, "Share cloud items", 12, 8, 300);
  edFiles = new QPlainTextEdit(this);
  edFiles->setReadOnly(true);
  edFiles->setGeometry(12, 28, 450, 60);

  ckShortLinks = new QCheckBox("Short links", this);
  ckShortLinks->setGeometry(12, 94, 300, 22);

  ckExpiration = new QCheckBox("Expire after", this);
  ckExpiration->setGeometry(12, 122, 104, 22);
  edDays = NumberField(this, 118, 122, kNumberWidth);
  Label(this, "days", 172, 124, 40);
  edHours = NumberField(this, 214, 122, kNumberWidth);
  Label(this, "hours", 268, 124, 40);
  edMinutes = NumberField(this, 312, 122, kNumberWidth);
  Label(this, "minutes", 366, 124, 90);

  ckDownloads = new QCheckBox("Expire after", this);
  ckDownloads->setGeometry(12, 150, 104, 22);
  edDownloads = new QLineEdit(this);
  edDownloads->setGeometry(118, 150, 50, 22);
  action_forms::AllowDigitsOnly(edDownloads);
  // The box is still unticked here, and ApplyPolicy sets this field's enabled state from it
  // afterwards.
  edDownloads->setEnabled(false);
  Label(this, "downloads", 172, 152, 120);

  ckDropFolder = new QCheckBox("Set as Drop Folder", this);
  ckDropFolder->setGeometry(12, 178, 300, 22);

  lbPassword = Label(this, "Password:", 12, 212, kLabelWidth);
  edPassword = new QLineEdit(this);
  edPassword->setGeometry(kFieldLeft, 208, kFieldWidth, 22);
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setToolTip("Password to access the file(s)");
  Label(this, "Confirm password:", 12, 240, kLabelWidth);
  edPasswordConfirm = new QLineEdit(this);
  edPasswordConfirm->setGeometry(kFieldLeft, 236, kFieldWidth, 22);
  edPasswordConfirm->setEchoMode(QLineEdit::Password);
  edPasswordConfirm->setToolTip("Password to access the file(s), same as above");

  lbRecipientName = Label(this, "Recipient name:", 12, kNameTop + 4, kLabelWidth);
  edRecipientName = new QLineEdit(this);
  edRecipientName->setGeometry(kFieldLeft, kNameTop, kFieldWidth, 22);
  lbRecipientEmail = Label(this, "Recipient email:", 12, kEmailTop + 4, kLabelWidth);
  edRecipientEmail = new QLineEdit(this);
  edRecipientEmail->setGeometry(kFieldLeft, kEmailTop, kFieldWidth, 22);
  lbSharingPurpose = Label(this, "Sharing purpose:", 12, kReasonTop + 4, kLabelWidth);
  edSharingPurpose = new QPlainTextEdit(this);
  edSharingPurpose->setGeometry(kFieldLeft, kReasonTop, kFieldWidth, 44);
  // The rows stay hidden until PlaceRecipientRows shows the ones the policy names, so a policy
  // naming none keeps the designed height.
  for (QWidget* w : std::initializer_list<QWidget*>{lbRecipientName, edRecipientName, lbRecipientEmail,
                                                    edRecipientEmail, lbSharingPurpose, edSharingPurpose})
    w->hide();

  btOk = new QPushButton("Share", this);
  btOk->setDefault(true);
  btOk->resize(80, 26);
  btCancel = new QPushButton("Cancel", this);
  btCancel->resize(80, 26);

  // Ticking a box also runs its handler when the program ticks it (as the rules do).
  connect(ckShortLinks, &QCheckBox::toggled, this, [this] { UpdatePasswordLabel(); });
  connect(ckDropFolder, &QCheckBox::toggled, this, [this] { UpdatePasswordLabel(); });
  connect(ckExpiration, &QCheckBox::toggled, this, [this] { ExpirationToggled(); });
  connect(ckDownloads, &QCheckBox::toggled, this, [this] { DownloadsToggled(); });
  connect(edDownloads, &QLineEdit::textChanged, this, [this] { DownloadsChanged(); });
  connect(btOk, &QPushButton::clicked, this, [this] {
    if (CheckFields()) accept();
  });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// This runs after Build so the toggled handlers are already connected, and ticking a box here also
// updates its fields.
void TShareLinkForm::ApplyPolicy() {
  UpdatePasswordLabel();

  FMaxExpiry = SplitMaxExpiry(FPolicy.LinkSharingExpireTime);
  action_forms::ShowMaxExpiry(FMaxExpiry, ckExpiration, edDays, edHours, edMinutes);
  ExpirationToggled();

  // A positive limit ticks the box, disables it and writes the limit into the field. With limit 5,
  // setText("5") fires DownloadsChanged: 5 is within the limit and the text matches, so it only
  // ticks the box, which is already ticked.
  if (FPolicy.LinkSharingDownloadLimit > 0) {
    ckDownloads->setChecked(true);
    ckDownloads->setEnabled(false);
    edDownloads->setText(QString::number(FPolicy.LinkSharingDownloadLimit));
  }
  // Without a limit the box stays unticked, so the field stays disabled.
  edDownloads->setEnabled(ckDownloads->isChecked());

  PlaceRecipientRows();
}

// Shown rows close up toward the top. Hiding the name moves email to 266 and reason to 294. Hiding
// email as well, or hiding only email, gives reason the next free top. Only reason shown gives
// 266; name and reason shown gives 294.
void TShareLinkForm::PlaceRecipientRows() {
  const bool name = FPolicy.LinkSharingInfoFields.test(sifName);
  const bool email = FPolicy.LinkSharingInfoFields.test(sifEmail);
  const bool reason = FPolicy.LinkSharingInfoFields.test(sifReason);
  int emailTop = kEmailTop, reasonTop = kReasonTop;
  if (!name) {
    reasonTop = kEmailTop;
    emailTop = kNameTop;
  }
  if (!email) reasonTop = name ? kEmailTop : kNameTop;
  auto place = [](QLabel* l, QWidget* f, bool shown, int top) {
    l->move(l->x(), top + 4);
    f->move(f->x(), top);
    l->setVisible(shown);
    f->setVisible(shown);
  };
  place(lbRecipientName, edRecipientName, name, kNameTop);
  place(lbRecipientEmail, edRecipientEmail, email, emailTop);
  place(lbSharingPurpose, edSharingPurpose, reason, reasonTop);
  // With no row shown, the dialog keeps the 352 height set in Build.
  if (!name && !email && !reason) return;
  // Height is the lowest shown field's bottom plus the button height plus 24. Reason alone at 266
  // and 44 high ends at 310, giving 310 + 26 + 24 = 360; all three rows give 366 + 50 = 416.
  int bottom = 0;
  if (name) bottom = std::max(bottom, edRecipientName->geometry().bottom() + 1);
  if (email) bottom = std::max(bottom, edRecipientEmail->geometry().bottom() + 1);
  if (reason) bottom = std::max(bottom, edSharingPurpose->geometry().bottom() + 1);
  setFixedSize(kClientWidth, bottom + btOk->height() + 24);
}

void TShareLinkForm::resizeEvent(QResizeEvent* Event) {
  QDialog::resizeEvent(Event);
  // The buttons keep to the bottom edge.
  const int top = height() - btOk->height() - 10;
  btOk->move(width() - 12 - btCancel->width() - 6 - btOk->width(), top);
  btCancel->move(width() - 12 - btCancel->width(), top);
}

void TShareLinkForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // These flags are read at show time because the caller sets them after the constructor has run.
  ckDownloads->setEnabled(HasFile);
  ckDropFolder->setEnabled(HasFolder);
}

void TShareLinkForm::UpdatePasswordLabel() {
  // The label is reset first, so it goes back to plain text once the rules stop requiring a
  // password for the current short-links state.
  lbPassword->setText("Password:");
  if (SharePasswordRequired(FPolicy, ckShortLinks->isChecked())) lbPassword->setText("Password (required):");
}

void TShareLinkForm::ExpirationToggled() {
  action_forms::EnableExpiryFields(ckExpiration, edDays, edHours, edMinutes);
}

// Ticking fills an empty field with "1". Unticking clears the field, which fires DownloadsChanged;
// that handler returns at once on empty text.
void TShareLinkForm::DownloadsToggled() {
  edDownloads->setEnabled(ckDownloads->isChecked());
  if (ckDownloads->isChecked()) {
    if (Trim(FieldText(edDownloads)).empty()) edDownloads->setText("1");
  } else {
    edDownloads->clear();
  }
}

// With a policy limit of 5, typing 9 or 0 becomes "5": setText re-enters, finds the text matching
// and ticks the box. Without a limit, 0 unticks an enabled box and any other number ticks it.
void TShareLinkForm::DownloadsChanged() {
  const std::string text = Trim(FieldText(edDownloads));
  if (text.empty()) return;
  std::int64_t n = ShareFieldNumber(text);
  const std::int64_t limit = FPolicy.LinkSharingDownloadLimit;
  if (limit > 0 && (n > limit || n <= 0)) n = limit;
  const QString shown = QString::number(n);
  if (edDownloads->text() != shown) {
    edDownloads->setText(shown);  // runs this handler once more with the same number
    return;
  }
  if (n <= 0 && ckDownloads->isEnabled())
    ckDownloads->setChecked(false);
  else
    ckDownloads->setChecked(true);
}

// Returns false so that each check can end with return Fail(...).
bool TShareLinkForm::Fail(const std::string& Text, QWidget* Field) {
  action_forms::InformationBox(Text);
  // A field that shows a rule's value is disabled and cannot take the focus.
  if (Field && Field->isEnabled()) Field->setFocus();
  return false;
}

// Checks run in a fixed order and stop at the first failure. The maximum expiry is checked
// whenever the rules set one, even with the box unticked; a zero expiry fails only while the box
// is ticked.
bool TShareLinkForm::CheckFields() {
  if (FMaxExpiry.Present) {
    const std::int64_t minutes = ExpiryMinutes(FieldText(edDays), FieldText(edHours), FieldText(edMinutes));
    if (minutes > FMaxExpiry.TotalMinutes)
      return Fail("The share expiration time could not be more than " + FMaxExpiry.Days + " day(s), " +
                      FMaxExpiry.Hours + " hour(s), " + FMaxExpiry.Minutes + " minute(s), according to sharing policies.",
                  edDays);
    if (ckExpiration->isChecked() && minutes == 0)
      return Fail("The share expiration time could not be zero, according to sharing policies.", edDays);
  }
  const std::int64_t limit = FPolicy.LinkSharingDownloadLimit;
  if (limit > 0) {
    const std::int64_t n = ShareFieldNumber(FieldText(edDownloads));  // 0 also for an empty field
    // With limit 3, an empty field, "0" and "4" all fail.
    if (n == 0 || n > limit)
      return Fail("The share is limited to " + std::to_string(limit) + " download(s), according to sharing policies.",
                  edDownloads);
  }
  if (edPassword->text().isEmpty() && SharePasswordRequired(FPolicy, ckShortLinks->isChecked()))
    return Fail("Password is required by sharing policies.", edPassword);
  // This comes after the required-password check, so two empty fields pass when the rules do not
  // demand a password.
  if (edPassword->text() != edPasswordConfirm->text())
    return Fail("Please enter the same password in both \"Password\" and \"Confirm password\" fields.", edPassword);
  if (FPolicy.LinkSharingInfoFields.test(sifName) && Trim(FieldText(edRecipientName)).empty())
    return Fail("The recipient name is required by sharing policies.", edRecipientName);
  if (FPolicy.LinkSharingInfoFields.test(sifEmail) && Trim(FieldText(edRecipientEmail)).empty())
    return Fail("The recipient email is required by sharing policies.", edRecipientEmail);
  if (FPolicy.LinkSharingInfoFields.test(sifReason) && Trim(edSharingPurpose->toPlainText().toStdString()).empty())
    return Fail("The sharing purpose is required by sharing policies.", edSharingPurpose);
  return true;
}

// Reads the widgets as they stand without re-running CheckFields. The password is not trimmed, so
// its spaces count.
TShareLinkChoice TShareLinkForm::Choice() const {
  TShareLinkChoice c;
  const bool expires = ckExpiration->isChecked();
  c.Days = expires ? Trim(FieldText(edDays)) : "0";
  c.Hours = expires ? Trim(FieldText(edHours)) : "0";
  c.Minutes = expires ? Trim(FieldText(edMinutes)) : "0";
  c.DownloadLimit = ckDownloads->isChecked() ? Trim(FieldText(edDownloads)) : "0";
  c.Password = FieldText(edPassword);
  c.RecipientName = Trim(FieldText(edRecipientName));
  c.RecipientEmail = Trim(FieldText(edRecipientEmail));
  c.Purpose = Trim(action_forms::MemoText(edSharingPurpose));
  c.ShortLinks = ckShortLinks->isChecked();
  c.DropFolder = ckDropFolder->isChecked();
  return c;
}
