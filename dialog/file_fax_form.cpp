/*
 * Builds a fixed-size dialog for faxing remote files, with a header line, a read-only file list, a
 * recipients memo and a link to the fax provider's registration page. The caller fills the file
 * field and runs the dialog. Once "Send" accepts it, Choice reads the recipients and header as
 * typed, with no checks on either.
 */
#include "dialog/file_fax_form.h"

#include "client/ui/form_support.h"
#include "dialog/action_form_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

namespace {
// Places a caption in the left column at height Y. The dialog owns it as its parent, so the caller
// may drop the returned pointer.
QLabel* Label(QWidget* Parent, const char* Text, int Y) {
  auto* l = new QLabel(Text, Parent);
  l->setGeometry(12, Y, 96, 18);
  return l;
}
}  // namespace

TFaxForm::TFaxForm(QWidget* Owner) : QDialog(Owner) {
  setWindowTitle("Send File(s) by Fax");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(464, 284);
  Label(this, "Fax Header:", 14);
  edFaxHeader = new QLineEdit(this);
  edFaxHeader->setGeometry(110, 10, 342, 22);
  edFaxHeader->setToolTip("Fax header (can be empty)");
  Label(this, "File(s):", 42);
  edFiles = new QLineEdit(this);
  edFiles->setGeometry(110, 38, 342, 22);
  edFiles->setReadOnly(true);
  edFiles->setToolTip("File(s) to fax");
  Label(this, "Recipient(s):", 70);
  edRecipients = new QPlainTextEdit(this);
  edRecipients->setGeometry(110, 66, 342, 130);
  edRecipients->setToolTip("Fax numbers, separated by \"ENTER\"; each number must begin with \"+\"");
  lbRegister = new client_ui::TLinkLabel(this);
  lbRegister->SetLink("Note: An InterFAX account is needed for faxing. ", kFaxRegistrationAddress,
                      kFaxRegistrationAddress);
  lbRegister->setGeometry(12, 206, 440, 36);
  lbRegister->setWordWrap(true);
  // A click hands the link's target to the platform's web opener and leaves the dialog open.
  lbRegister->OnClick = [](const QString& Address) { client_ui::OpenWebAddress(Address.toStdString()); };

  btOk = new QPushButton("Send", this);
  // The buttons sit 12 px from the right edge with 6 px between them, 36 px above the bottom:
  // 464-12-80-6-80 puts "Send" at x 286 and "Cancel" at x 372, both at y 248.
  btOk->setGeometry(464 - 12 - 80 - 6 - 80, 284 - 36, 80, 26);
  btOk->setDefault(true);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setGeometry(464 - 12 - 80, 284 - 36, 80, 26);
  connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

  // The recipients start with "+" and the caret after it.
  edRecipients->setPlainText("+");
  edRecipients->moveCursor(QTextCursor::End);
  action_forms::CenterOnMainForm(this, Owner);
}

TFaxChoice TFaxForm::Choice() const {
  return TFaxChoice{action_forms::MemoText(edRecipients), edFaxHeader->text().toStdString()};
}
