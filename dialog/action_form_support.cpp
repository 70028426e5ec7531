/*
 * Helpers shared by the action-verb forms: placing a form, showing message boxes, building and
 * validating fields, setting the state of the expiry fields, and choosing which TTarvik client a
 * form uses. The three message helpers all go through the private Box, so the application title
 * and the prompt interface are set in one place. A box that ShowMaxExpiry has locked makes
 * EnableExpiryFields disable the fields, so the longest expiry is shown but cannot be edited.
 */
#include "dialog/action_form_support.h"

#include "client/ascii_text.h"
#include "client/tarvik_api.h"
#include "client/ui/form_support.h"
#include "dialog/share_policy.h"
#include "dialog/shared_module.h"
#include "platform/prompts.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QWidget>

namespace action_forms {

void CenterOnMainForm(QWidget* Form, QWidget* Owner) {
  QWidget* anchor = Owner ? Owner->window() : QApplication::activeWindow();
  // If the owner's top-level window is the form itself, the form would be centred on itself, so
  // the anchor is dropped and the screen is used instead.
  if (anchor == Form) anchor = nullptr;
  QRect area;
  // A hidden anchor's geometry is not used, so the primary screen's work area takes its place.
  // With no screen either, area stays invalid and the form is not moved.
  if (anchor && anchor->isVisible()) area = anchor->frameGeometry();
  else if (QScreen* screen = QApplication::primaryScreen()) area = screen->availableGeometry();
  // Qt's rect().center() of a 200x100 form is (99,49), so an area centred on (500,400) puts the
  // form's top-left at (401,351).
  if (area.isValid()) Form->move(area.center() - Form->rect().center());
}

namespace {
platform::MessageResult Box(const std::string& Text, platform::MessageButtons Buttons, platform::MessageIcon Icon) {
  return platform::prompts()->message_box(client_ui::ApplicationTitle().toStdString(), Text, Buttons, Icon);
}
}  // namespace

void InformationBox(const std::string& Text) {
  Box(Text, platform::MessageButtons::Ok, platform::MessageIcon::Information);
}

void WarningBox(const std::string& Text) { Box(Text, platform::MessageButtons::Ok, platform::MessageIcon::Warning); }

bool Confirm(const std::string& Text) {
  return Box(Text, platform::MessageButtons::YesNo, platform::MessageIcon::Question) == platform::MessageResult::Yes;
}

void AllowDigitsOnly(QLineEdit* Field) {
  // The validator is parented to the field, so it is destroyed with the field. The pattern matches
  // the empty string, so a field can still be cleared.
  Field->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), Field));
}

std::string Trim(const std::string& Text) { return ascii::trim_blanks(Text); }

std::string MemoText(const QPlainTextEdit* Memo) {
  QString text = Memo->toPlainText();
  // Qt's plain-text edit separates lines with a lone LF, and each one is widened to CR LF.
  text.replace("\n", "\r\n");
  return text.toStdString();
}

TTarvik& SharedClient(std::unique_ptr<TTarvik>& Own) {
  // The data module's client is used while it exists. Own is only filled when no such client
  // exists and is reused on later calls with the same pointer, so Own must live as long as the
  // returned reference is used.
  if (TSharedData* data = TSharedData::Current(); data && data->CloudControl) return *data->CloudControl;
  if (!Own) Own = std::make_unique<TTarvik>();
  return *Own;
}

QLabel* Label(QWidget* Parent, const char* Text, int X, int Y, int W) {
  auto* l = new QLabel(Text, Parent);
  l->setGeometry(X, Y, W, 18);
  return l;
}

QLineEdit* NumberField(QWidget* Parent, int X, int Y, int W) {
  auto* e = new QLineEdit("0", Parent);
  e->setGeometry(X, Y, W, 22);
  AllowDigitsOnly(e);
  return e;
}

std::string FieldText(const QLineEdit* Field) { return Field->text().toStdString(); }

void ShowMaxExpiry(const TMaxExpiry& Max, QCheckBox* Expiration, QLineEdit* Days, QLineEdit* Hours,
                   QLineEdit* Minutes) {
  // Without a longest expiry, the box and fields keep whatever state the form gave them.
  if (!Max.Present) return;
  Expiration->setChecked(true);
  Expiration->setEnabled(false);
  Days->setText(QString::fromStdString(Max.Days));
  Hours->setText(QString::fromStdString(Max.Hours));
  Minutes->setText(QString::fromStdString(Max.Minutes));
}

void EnableExpiryFields(const QCheckBox* Expiration, QLineEdit* Days, QLineEdit* Hours, QLineEdit* Minutes) {
  // A disabled box counts as off even when it is ticked.
  const bool on = Expiration->isEnabled() && Expiration->isChecked();
  Days->setEnabled(on);
  Hours->setEnabled(on);
  Minutes->setEnabled(on);
}

}  // namespace action_forms
