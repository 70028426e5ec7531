/*
 * A non-modal dialog that gathers the options of a share link, holds them to the account's sharing
 * policies, asks the server for the links and copies them to the clipboard. The constructor builds
 * the widgets and applies the policy in FPolicy: a policy expiry or download limit fills and locks
 * its checkbox, and unwanted recipient fields are hidden. Handlers keep the edits in step with
 * their checkboxes. btShareClick runs CheckPolicies, which refuses with a message box at the first
 * broken rule, and only then calls GetShareLinks. ShareNumber and ParseShareExpiry turn the texts
 * of the edits and the policy into numbers.
 */
#include "drive/drive_share_link_form.h"

#include "client/tarvik_api.h"
#include "drive/drive_settings.h"
#include "platform/prompts.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>

namespace {

// The largest nine-digit number, the most a NumberEdit can hold.
constexpr std::int64_t kLargestNumber = 999999999;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Accepts only digits, at most nine, so a typed value never goes above kLargestNumber; an empty
// text is allowed. The validator is owned by the edit.
QLineEdit* NumberEdit(QWidget* Parent, const char* Name, const QString& Text) {
  auto* edit = new QLineEdit(Text, Parent);
  edit->setObjectName(QLatin1String(Name));
  edit->setMaxLength(9);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  return edit;
}

std::string Trimmed(const QString& Text) { return Text.trimmed().toStdString(); }

}  // namespace

// Trims spaces and tabs, skips one "+", and needs the whole rest to be a number, else returns 0.
// Negatives clamp to 0 and larger values to kLargestNumber: " 12 " gives 12, "-5" gives 0, "12a"
// gives 0, and twenty 9s give 999999999.
std::int64_t ShareNumber(const std::string& Text) {
  std::string t = Text;
  // On blank text find_first_not_of gives npos and the erase empties the string; find_last_not_of
  // then gives npos, and npos + 1 is 0.
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  std::int64_t value = 0;
  const char* begin = t.data();
  if (!t.empty() && t[0] == '+') ++begin;
  auto [end, error] = std::from_chars(begin, t.data() + t.size(), value);
  if (t.empty() || end != t.data() + t.size()) return 0;
  // Out of range keeps its sign: a huge negative gives 0, a huge positive the largest number.
  if (error == std::errc::result_out_of_range) return t[0] == '-' ? 0 : kLargestNumber;
  if (error != std::errc()) return 0;
  return std::clamp<std::int64_t>(value, 0, kLargestNumber);
}

// Reads "D", "D:M" or "D:H:M": "2:3:30" gives 2 days, 3 hours and 30 minutes; "1:45" gives 1 day
// and 45 minutes, with no hours. With more colons the middle part holds a colon, so the hours read
// as 0.
TShareExpiry ParseShareExpiry(const std::string& Text) {
  TShareExpiry out;
  const auto first = Text.find(':');
  const auto last = Text.rfind(':');
  if (first == std::string::npos) {
    out.Days = ShareNumber(Text);
    return out;
  }
  out.Days = ShareNumber(Text.substr(0, first));
  out.Hours = first == last ? 0 : ShareNumber(Text.substr(first + 1, last - first - 1));
  out.Minutes = ShareNumber(Text.substr(last + 1));
  return out;
}

TFileShareLinkForm::TFileShareLinkForm(QWidget* Owner, const std::string& AFileId, const std::string& AFileName,
                                       bool AHasFile, const TUserInfo& Policy)
    : QDialog(Owner), FileId(AFileId), FileName(AFileName), HasFile(AHasFile), FPolicy(Policy) {
  setObjectName(QStringLiteral("TFileShareLinkForm"));
  setWindowTitle(QStringLiteral("Secure Share"));
  // The dialog deletes itself when closed, so it outlives the call that showed it.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);

  auto* layout = new QVBoxLayout(this);
  edFiles = new QPlainTextEdit(this);
  edFiles->setObjectName(QStringLiteral("edFiles"));
  edFiles->setReadOnly(true);
  edFiles->setMaximumHeight(60);
  layout->addWidget(edFiles);

  auto* grid = new QGridLayout;
  ckExpiration = new QCheckBox(QStringLiteral("Expire after"), this);
  ckExpiration->setObjectName(QStringLiteral("ckExpiration"));
  edDays = NumberEdit(this, "edDays", QStringLiteral("0"));
  edHours = NumberEdit(this, "edHours", QStringLiteral("0"));
  edMinutes = NumberEdit(this, "edMinutes", QStringLiteral("0"));
  grid->addWidget(ckExpiration, 0, 0);
  grid->addWidget(edDays, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("days"), this), 0, 2);
  grid->addWidget(edHours, 0, 3);
  grid->addWidget(new QLabel(QStringLiteral("hours"), this), 0, 4);
  grid->addWidget(edMinutes, 0, 5);
  grid->addWidget(new QLabel(QStringLiteral("minutes"), this), 0, 6);
  ckDownloads = new QCheckBox(QStringLiteral("Expire after"), this);
  ckDownloads->setObjectName(QStringLiteral("ckDownloads"));
  edDownloads = NumberEdit(this, "edDownloads", QString());
  grid->addWidget(ckDownloads, 1, 0);
  grid->addWidget(edDownloads, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("downloads"), this), 1, 2);
  layout->addLayout(grid);

  auto* form = new QFormLayout;
  lbPassword = new QLabel(QStringLiteral("Password:"), this);
  lbPassword->setObjectName(QStringLiteral("lbPassword"));
  edPassword = new QLineEdit(this);
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edPassword->setEchoMode(QLineEdit::Password);
  edPasswordConfirm = new QLineEdit(this);
  edPasswordConfirm->setObjectName(QStringLiteral("edPasswordConfirm"));
  edPasswordConfirm->setEchoMode(QLineEdit::Password);
  form->addRow(lbPassword, edPassword);
  form->addRow(new QLabel(QStringLiteral("Confirm password:"), this), edPasswordConfirm);
  layout->addLayout(form);
  ckShortLinks = new QCheckBox(QStringLiteral("Short links"), this);
  ckShortLinks->setObjectName(QStringLiteral("ckShortLinks"));
  ckDropFolder = new QCheckBox(QStringLiteral("Set as Drop Folder"), this);
  ckDropFolder->setObjectName(QStringLiteral("ckDropFolder"));
  // Stays disabled until FormActivate enables it from HasFolder.
  ckDropFolder->setEnabled(false);
  layout->addWidget(ckShortLinks);
  layout->addWidget(ckDropFolder);

  // The recipient fields: the wanted ones only, in the order name, email, purpose, each
  // taking the place of a hidden one above it (a layout closes the gaps by itself).
  auto* recipients = new QFormLayout;
  lbRecipientName = new QLabel(QStringLiteral("Recipient name:"), this);
  edRecipientName = new QLineEdit(this);
  edRecipientName->setObjectName(QStringLiteral("edRecipientName"));
  lbRecipientEmail = new QLabel(QStringLiteral("Recipient email:"), this);
  edRecipientEmail = new QLineEdit(this);
  edRecipientEmail->setObjectName(QStringLiteral("edRecipientEmail"));
  lbSharingPurpose = new QLabel(QStringLiteral("Sharing purpose:"), this);
  edSharingPurpose = new QPlainTextEdit(this);
  edSharingPurpose->setObjectName(QStringLiteral("edSharingPurpose"));
  edSharingPurpose->setMaximumHeight(70);
  recipients->addRow(lbRecipientName, edRecipientName);
  recipients->addRow(lbRecipientEmail, edRecipientEmail);
  recipients->addRow(lbSharingPurpose, edSharingPurpose);
  // The flags are in the same order as the rows of fields, so index i ties a flag to its label and
  // field.
  const bool wants[] = {FPolicy.LinkSharingInfoFields.test(sifName), FPolicy.LinkSharingInfoFields.test(sifEmail),
                        FPolicy.LinkSharingInfoFields.test(sifReason)};
  QWidget* fields[][2] = {{lbRecipientName, edRecipientName},
                          {lbRecipientEmail, edRecipientEmail},
                          {lbSharingPurpose, edSharingPurpose}};
  for (int i = 0; i < 3; ++i) {
    fields[i][0]->setVisible(wants[i]);
    fields[i][1]->setVisible(wants[i]);
  }
  layout->addLayout(recipients);

  auto* row = new QHBoxLayout;
  aiShare = new QProgressBar(this);
  aiShare->setObjectName(QStringLiteral("aiShare"));
  // A range of 0 to 0 shows a busy bar instead of a percentage.
  aiShare->setRange(0, 0);
  aiShare->setMaximumWidth(80);
  aiShare->hide();
  btShare = new QPushButton(QStringLiteral("Share"), this);
  btShare->setObjectName(QStringLiteral("btShare"));
  btShare->setDefault(true);
  btCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btCancel->setObjectName(QStringLiteral("btCancel"));
  row->addWidget(aiShare);
  row->addStretch();
  row->addWidget(btShare);
  row->addWidget(btCancel);
  layout->addLayout(row);

  // The policies.
  SetPasswordLabel();
  // A policy expiry fills the edits with its maximum, then checks and disables the checkbox, so an
  // expiry is always sent.
  FHasExpiry = !FPolicy.LinkSharingExpireTime.empty();
  if (FHasExpiry) {
    FExpiry = ParseShareExpiry(FPolicy.LinkSharingExpireTime);
    ckExpiration->setChecked(true);
    ckExpiration->setEnabled(false);
    edDays->setText(QString::number(FExpiry.Days));
    edHours->setText(QString::number(FExpiry.Hours));
    edMinutes->setText(QString::number(FExpiry.Minutes));
  }
  // The clicked signal fires only on a user's click, so the edits are set once here.
  // ckExpirationClick needs the checkbox enabled, so under a policy expiry the edits stay disabled
  // and show the maximum. Without a policy the checkbox starts unchecked, and the edits are
  // disabled as well.
  ckExpirationClick();
  // A policy download limit checks and disables ckDownloads and puts the limit in the edit.
  if (FPolicy.LinkSharingDownloadLimit > 0) {
    ckDownloads->setChecked(true);
    ckDownloads->setEnabled(false);
    edDownloads->setText(QString::number(FPolicy.LinkSharingDownloadLimit));
  }
  edDownloads->setEnabled(ckDownloads->isChecked());

  connect(ckExpiration, &QCheckBox::clicked, this, [this] { ckExpirationClick(); });
  connect(ckDownloads, &QCheckBox::clicked, this, [this] { ckDownloadsClick(); });
  // textChanged also fires on setText, so edDownloadsChange blocks the edit's signals around its
  // own change to keep from running again.
  connect(edDownloads, &QLineEdit::textChanged, this, [this] { edDownloadsChange(); });
  connect(ckShortLinks, &QCheckBox::clicked, this, [this] { ckShortLinksClick(); });
  connect(ckDropFolder, &QCheckBox::clicked, this, [this] { ckShortLinksClick(); });
  connect(btShare, &QPushButton::clicked, this, [this] { btShareClick(); });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::close);
  adjustSize();
}

bool TFileShareLinkForm::PasswordRequired() const {
  // A password is needed when the policy asks for one on every link, or on short links while Short
  // links is checked.
  return FPolicy.LinkSharingRequiresPassword ||
         (FPolicy.LinkSharingShortRequiresPassword && ckShortLinks->isChecked());
}

void TFileShareLinkForm::SetPasswordLabel() {
  lbPassword->setText(PasswordRequired() ? QStringLiteral("Password (required):") : QStringLiteral("Password:"));
}

void TFileShareLinkForm::showEvent(QShowEvent* Event) {
  // The base class runs first, then FormActivate, on each show.
  QDialog::showEvent(Event);
  FormActivate();
}

void TFileShareLinkForm::FormActivate() {
  // Fills the file names only once, so a later show does not overwrite them.
  if (edFiles->toPlainText().isEmpty()) edFiles->setPlainText(q(FileName));
  // Each show sets the enabled state of ckDownloads from HasFile and that of ckDropFolder from
  // HasFolder.
  ckDownloads->setEnabled(HasFile);
  ckDropFolder->setEnabled(HasFolder);
}

void TFileShareLinkForm::ckExpirationClick() {
  const bool on = ckExpiration->isEnabled() && ckExpiration->isChecked();
  edDays->setEnabled(on);
  edHours->setEnabled(on);
  edMinutes->setEnabled(on);
}

void TFileShareLinkForm::ckDownloadsClick() {
  edDownloads->setEnabled(ckDownloads->isChecked());
  if (ckDownloads->isChecked()) {
    // Checking with an empty edit puts in 1. Unchecking clears the edit, and an empty edit sends 0
    // downloads.
    if (edDownloads->text().isEmpty()) edDownloads->setText(QStringLiteral("1"));
  } else {
    edDownloads->clear();
  }
}

void TFileShareLinkForm::edDownloadsChange() {
  // An empty edit is left alone, so the user can clear it and type anew.
  if (edDownloads->text().isEmpty()) return;
  std::int64_t value = ShareNumber(edDownloads->text().toStdString());
  const std::int64_t limit = FPolicy.LinkSharingDownloadLimit;
  // With a limit, a value above it, or 0, becomes the limit: with limit 5, typing "9" or "0" shows
  // "5". Without a limit the text is only normalised: "007" shows "7".
  if (limit > 0 && (value > limit || value <= 0)) value = limit;
  const QString text = QString::number(value);
  if (edDownloads->text() != text) {
    const QSignalBlocker block(edDownloads);
    edDownloads->setText(text);
  }
  // The checkbox follows the value: it is unchecked only when the value is 0 and the checkbox is
  // enabled.
  ckDownloads->setChecked(!(value <= 0 && ckDownloads->isEnabled()));
}

void TFileShareLinkForm::ckShortLinksClick() { SetPasswordLabel(); }

void TFileShareLinkForm::Refuse(const std::string& Text, QWidget* Field) {
  // Stored so that CheckPolicies can return it as the reason.
  FRefusal = Text;
  platform::prompts()->message_box(kApplicationTitle, Text, platform::MessageButtons::Ok,
                                   platform::MessageIcon::Information);
  // Only an enabled field takes the focus.
  if (Field && Field->isEnabled()) Field->setFocus();
}

std::string TFileShareLinkForm::CheckPolicies() {
  // Returns the refusal text, or an empty string when every rule holds. The first broken rule
  // refuses and ends the checks.
  FRefusal.clear();
  // The minutes entered, read from the edits whatever the checkbox shows: 1 day, 2 hours and 5
  // minutes give 1440 + 120 + 5 = 1565.
  const std::int64_t entered = ShareNumber(edDays->text().toStdString()) * 1440 +
                               ShareNumber(edHours->text().toStdString()) * 60 +
                               ShareNumber(edMinutes->text().toStdString());
  if (FHasExpiry) {
    if (entered > FExpiry.TotalMinutes()) {
      Refuse("The share expiration time could not be more than " + std::to_string(FExpiry.Days) + " day(s), " +
                 std::to_string(FExpiry.Hours) + " hour(s), " + std::to_string(FExpiry.Minutes) +
                 " minute(s), according to sharing policies.",
             edDays);
      return FRefusal;
    }
    // A zero expiry is refused only while the checkbox is checked, which it always is under a
    // policy expiry.
    if (ckExpiration->isChecked() && entered == 0) {
      Refuse("The share expiration time could not be zero, according to sharing policies.", edDays);
      return FRefusal;
    }
  }
  const std::int64_t limit = FPolicy.LinkSharingDownloadLimit;
  if (limit > 0) {
    const std::string text = Trimmed(edDownloads->text());
    const std::int64_t downloads = ShareNumber(text);
    // Under a limit the count must be between 1 and the limit, and an empty edit is refused too.
    if (text.empty() || downloads == 0 || downloads > limit) {
      Refuse("The share is limited to " + std::to_string(limit) + " download(s), according to sharing policies.",
             edDownloads);
      return FRefusal;
    }
  }
  if (PasswordRequired() && Trimmed(edPassword->text()).empty()) {
    Refuse("Password is required by sharing policies.", edPassword);
    return FRefusal;
  }
  // The passwords are compared untrimmed, while the request sends the trimmed password.
  if (edPassword->text() != edPasswordConfirm->text()) {
    Refuse("Please enter the same password in both \"Password\" and \"Confirm password\" fields.", edPassword);
    return FRefusal;
  }
  // The recipient fields are checked with the same flags that made them visible, so a hidden field
  // is never required.
  if (FPolicy.LinkSharingInfoFields.test(sifName) && Trimmed(edRecipientName->text()).empty()) {
    Refuse("The recipient name is required by sharing policies.", edRecipientName);
    return FRefusal;
  }
  if (FPolicy.LinkSharingInfoFields.test(sifEmail) && Trimmed(edRecipientEmail->text()).empty()) {
    Refuse("The recipient email is required by sharing policies.", edRecipientEmail);
    return FRefusal;
  }
  if (FPolicy.LinkSharingInfoFields.test(sifReason) && Trimmed(edSharingPurpose->toPlainText()).empty()) {
    Refuse("The sharing purpose is required by sharing policies.", edSharingPurpose);
    return FRefusal;
  }
  return {};
}

void TFileShareLinkForm::btShareClick() {
  // Nothing is sent unless every policy holds; the refusal has already been shown.
  if (!CheckPolicies().empty()) return;
  // The button stays disabled and the busy bar shown while the request runs, and both are restored
  // whatever it returns. A failure shows no message here.
  btShare->setEnabled(false);
  aiShare->show();
  // An expiry that is switched off sends none, whatever its edits still show.
  const bool expires = ckExpiration->isChecked();
  auto number = [&](QLineEdit* edit) {
    return expires ? static_cast<int>(ShareNumber(edit->text().toStdString())) : 0;
  };
  std::vector<TShareLink> links;
  bool ok = false;
  {
    TTarvik client;
    // The downloads edit is sent as it stands, so an empty edit gives 0; the text fields are sent
    // trimmed.
    ok = client.GetShareLinks(FileId, number(edDays), number(edHours), number(edMinutes),
                              static_cast<int>(ShareNumber(edDownloads->text().toStdString())),
                              Trimmed(edPassword->text()), Trimmed(edRecipientName->text()),
                              Trimmed(edRecipientEmail->text()), Trimmed(edSharingPurpose->toPlainText()),
                              ckShortLinks->isChecked(), false, links);
  }
  if (ok) {
    std::string text;
    // One line per link, as "name - link", each ending in CR LF.
    for (const auto& link : links) text += link.FileName + " - " + link.FileLink + "\r\n";
    std::string message;
    if (!links.empty()) {
      QApplication::clipboard()->setText(q(text));
      // One link gives "The shared link has been copied…", and more give "The shared links were
      // copied…".
      message = std::string("The shared link") + (links.size() == 1 ? " has been" : "s were") +
                " copied to the clipboard.";
    } else {
      // A success with no links leaves the clipboard unchanged.
      message = "There are no shared links to copy to the clipboard.";
    }
    platform::prompts()->message_box(kApplicationTitle, message, platform::MessageButtons::Ok,
                                     platform::MessageIcon::Information);
  }
  btShare->setEnabled(true);
  aiShare->hide();
}
