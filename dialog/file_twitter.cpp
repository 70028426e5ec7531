/*
 * Builds a small modal form for posting a file link: a read-only, unfocusable file field, a
 * message memo kept to kMaxLength characters, and Send and Cancel wired to accept and reject.
 * Message() returns the memo's text.
 */
#include "dialog/file_twitter.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

TTwitterForm::TTwitterForm(QWidget* Owner) : QDialog(Owner) {
  setWindowTitle("Share file link on Twitter");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  edFile = new QLineEdit(this);
  edFile->setReadOnly(true);
  edFile->setFocusPolicy(Qt::NoFocus);
  meMessage = new QPlainTextEdit(this);
  meMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  meMessage->setObjectName("message");
  // The memo holds at most 120 characters: longer text is cut back as it is typed or pasted.
  connect(meMessage, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = meMessage->toPlainText();
    // Setting the cut text below fires textChanged again; that second call sees at most 120
    // characters and returns here, so the handler runs only twice.
    if (text.size() <= kMaxLength) return;
    QTextCursor cursor = meMessage->textCursor();
    // The caret keeps its place, pulled back to the new end: a paste that makes 130 characters
    // with the caret at 130 leaves it at 120.
    const int pos = std::min<int>(cursor.position(), kMaxLength);
    meMessage->setPlainText(text.left(kMaxLength));
    cursor = meMessage->textCursor();
    cursor.setPosition(pos);
    meMessage->setTextCursor(cursor);
  });
  btSend = new QPushButton("Send", this);
  btSend->setDefault(true);
  btCancel = new QPushButton("Cancel", this);
  connect(btSend, &QPushButton::clicked, this, &QDialog::accept);
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* form = new QFormLayout;
  form->addRow("File:", edFile);
  form->addRow("Message:", meMessage);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btSend);
  buttons->addWidget(btCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  resize(420, 200);
  // Centred on the main window, or on the screen when there is none.
  QWidget* anchor = Owner ? Owner->window() : QApplication::activeWindow();
  // With no screen the rectangle is invalid and the form stays where the window system puts it.
  const QRect area = anchor ? anchor->frameGeometry()
                            : (QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry() : QRect());
  // Moved after resize(), so rect() already has the 420 by 200 size the form is centred by.
  if (area.isValid()) move(area.center() - rect().center());
}

std::string TTwitterForm::Message() const { return meMessage->toPlainText().toStdString(); }
