// A fax of remote files: header, recipients' numbers (one a line, each beginning with "+")
// and a link to the fax provider's registration page. Nothing is checked here.
#pragma once

#include "dialog/dialog_hooks.h"

#include <QDialog>

namespace client_ui {
class TLinkLabel;
}
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The fax provider's registration page, which the form's link shows and opens.
inline constexpr const char* kFaxRegistrationAddress = "https://www.interfax.net/";

class TFaxForm : public QDialog {
 public:
  explicit TFaxForm(QWidget* Owner = nullptr);

  QLineEdit* edFaxHeader;
  QLineEdit* edFiles;
  QPlainTextEdit* edRecipients;
  client_ui::TLinkLabel* lbRegister;
  QPushButton* btOk;
  QPushButton* btCancel;

  // Header and recipients (lines joined by CR LF) after OK.
  TFaxChoice Choice() const;
};
