// The name prompt for creating and renaming folders, files and groups. Characters that
// file names may not hold cannot be typed; an empty name is refused with a message.
//
//   TAttrForm form(owner);
//   form.ActionType = akRenameFile;
//   form.edName->setText(q(oldName));
//   if (form.exec() == QDialog::Accepted) rename(form.edName->text());
//   // for akCreateFolder also form.ckOrgFold->isChecked()
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

enum TActionType { akCreateFolder, akRenameFolder, akRenameFile, akCreateGroup, akRenameGroup };

class TAttrForm : public QDialog {
 public:
  explicit TAttrForm(QWidget* Owner = nullptr);

  QLabel* lbName;
  QLineEdit* edName;  // at most 255 characters
  QPushButton* btOk;
  QPushButton* btCancel;
  QCheckBox* ckOrgFold;  // only for folder creation

  TActionType ActionType = akCreateFolder;

  void FormShow();
  // Whether a typed character may enter the name (Backspace always may).
  static bool edNameKeyPress(QChar Key);
  void btOkClick();

 protected:
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
};
