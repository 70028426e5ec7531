// What the forms of the action verbs share: placing a form over the main window, the
// information box that keeps a form open, digit-only fields, trimming, and the client a
// form works with.
#pragma once

#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QWidget;
class TTarvik;
struct TMaxExpiry;

namespace action_forms {

// Centres Form on its owner's window, or on the active window, or on the screen.
void CenterOnMainForm(QWidget* Form, QWidget* Owner);

// An information box with an OK button under the program's title (through the prompts,
// so tests answer it).
void InformationBox(const std::string& Text);
// A warning box with an OK button.
void WarningBox(const std::string& Text);
// A question with Yes and No; true for Yes.
bool Confirm(const std::string& Text);

// The field takes only the digits 0 to 9 (typed or pasted); Backspace and Delete still work.
void AllowDigitsOnly(QLineEdit* Field);

std::string Trim(const std::string& Text);

// A label at X, Y, W pixels wide.
QLabel* Label(QWidget* Parent, const char* Text, int X, int Y, int W);
// A digit-only field at X, Y, W pixels wide, showing "0".
QLineEdit* NumberField(QWidget* Parent, int X, int Y, int W);
// The text of a one-line field.
std::string FieldText(const QLineEdit* Field);

// The expiry of a share form ("Expire after" with days, hours and minutes). Under rules
// with a longest expiry the box is ticked and locked and the fields show that expiry;
// otherwise nothing changes.
void ShowMaxExpiry(const TMaxExpiry& Max, QCheckBox* Expiration, QLineEdit* Days, QLineEdit* Hours,
                   QLineEdit* Minutes);
// The expiry fields take input while the box is enabled and ticked.
void EnableExpiryFields(const QCheckBox* Expiration, QLineEdit* Days, QLineEdit* Hours, QLineEdit* Minutes);

// The text of a memo with its line breaks as CR LF, as the server functions take it.
std::string MemoText(const QPlainTextEdit* Memo);

// The client the forms share: the data module's client while one exists, else one of the
// form's own (kept in Own).
TTarvik& SharedClient(std::unique_ptr<TTarvik>& Own);

}  // namespace action_forms
