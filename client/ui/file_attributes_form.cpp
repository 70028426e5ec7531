/*
 * Builds the name prompt with fixed geometry, then, on each show the program asks for, fills in
 * the caption, the button text and a proposed name from ActionType and sizes the window to fit the
 * last visible row. An event filter on the name field drops any typed character that
 * edNameKeyPress refuses. OK closes the dialog only when the name is not blank. ActionType and any
 * starting name must be set before the dialog is shown.
 */
#include "client/ui/file_attributes_form.h"

#include "client/ui/form_support.h"
#include "platform/prompts.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

using client_ui::s;

namespace {
// Shared by both buttons and by the window-height sum in FormShow.
constexpr int kButtonHeight = 28;
}

TAttrForm::TAttrForm(QWidget* Owner) : QDialog(Owner) {
  setObjectName("TAttrForm");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  resize(412, 110);

  lbName = new QLabel("Name:", this);
  lbName->setObjectName("lbName");
  lbName->setGeometry(12, 16, 60, 22);
  edName = new QLineEdit(this);
  edName->setObjectName("edName");
  edName->setMaxLength(255);
  edName->setGeometry(76, 14, 324, 26);
  lbName->setBuddy(edName);
  ckOrgFold = new QCheckBox("Organization Folder", this);
  ckOrgFold->setObjectName("ckOrgFold");
  ckOrgFold->setGeometry(76, 46, 324, 22);
  btOk = new QPushButton(this);
  btOk->setObjectName("btOk");
  // As the default button, OK is what Enter in the name field triggers; Cancel is kept from
  // becoming default when it has focus.
  btOk->setDefault(true);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setObjectName("btCancel");
  btCancel->setAutoDefault(false);

  edName->installEventFilter(this);
  connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
  connect(btCancel, &QPushButton::clicked, this, [this] { reject(); });
}

void TAttrForm::FormShow() {
  struct Mode {
    const char* caption;
    const char* button;
    const char* name;  // proposed name, or nullptr to keep the creator's
  };
  // Rows follow the order of TActionType, since ActionType is used directly as the index.
  static const Mode modes[] = {
      {"Create Folder", "Create", "New Folder"},
      {"Rename Folder", "Rename", nullptr},
      {"Rename File", "Rename", nullptr},
      {"Create Group", "Create", "New Group"},
      {"Rename Group", "Rename", nullptr},
  };
  const Mode& m = modes[ActionType];
  setWindowTitle(m.caption);
  btOk->setText(m.button);
  // A null name keeps whatever the creator put into edName, such as the old name for a rename.
  if (m.name) edName->setText(m.name);
  ckOrgFold->setVisible(ActionType == akCreateFolder);

  // Example: for akCreateFolder the checkbox spans y 46..67, so bottom is 68, the buttons sit at y
  // 78 and the height is 116; for the others edName gives bottom 40, buttons at y 50 and height
  // 88.
  const QWidget* last = ActionType == akCreateFolder ? static_cast<QWidget*>(ckOrgFold) : edName;
  const int bottom = last->geometry().bottom() + 1;
  btOk->setGeometry(width() - 180, bottom + 10, 80, kButtonHeight);
  btCancel->setGeometry(width() - 92, bottom + 10, 80, kButtonHeight);
  setFixedHeight(bottom + kButtonHeight + 20);

  // Centred on the main form (the screen without an owner).
  const QRect area = parentWidget() ? parentWidget()->window()->frameGeometry()
                                    : (screen() ? screen()->availableGeometry() : QRect());
  // An invalid area occurs with no owner and no screen; the window system then places the dialog.
  if (area.isValid()) move(area.center() - rect().center());
  // Selecting the whole name lets the first keystroke replace a proposed name.
  edName->selectAll();
  edName->setFocus();
}

void TAttrForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Shows sent by the window system, such as a restore, skip FormShow so they do not overwrite
  // what the user typed.
  if (!Event->spontaneous()) FormShow();
}

bool TAttrForm::edNameKeyPress(QChar Key) {
  // Backspace passes; other control characters and DEL are refused, then the listed reserved
  // characters, so "a" passes and "?" does not.
  if (Key == QChar('\b')) return true;
  if (Key.unicode() < 0x20 || Key.unicode() == 0x7F) return false;
  return !QStringLiteral("\"*/:<>?\\|").contains(Key);
}

bool TAttrForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == edName && Event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(Event);
    const QString text = key->text();
    // Keys that type nothing (arrows, Enter, Tab, Escape) and shortcuts keep their work.
    const bool typed = text.size() == 1 && !(key->modifiers() & Qt::ControlModifier) &&
                       key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter &&
                       key->key() != Qt::Key_Tab && key->key() != Qt::Key_Escape &&
                       key->key() != Qt::Key_Delete;
    // Returning true swallows the key, so the refused character never reaches the line edit.
    if (typed && !edNameKeyPress(text.at(0))) return true;
  }
  return QDialog::eventFilter(Watched, Event);
}

void TAttrForm::btOkClick() {
  // A name made only of blanks counts as empty, and the dialog stays open after the message.
  if (edName->text().trimmed().isEmpty()) {
    platform::prompts()->message_box(s(windowTitle()), "Name attribute cannot be empty.",
                                     platform::MessageButtons::Ok,
                                     platform::MessageIcon::Information);
    return;
  }
  accept();
}
