// The form that asks for the message of a file link posted to Twitter.
#pragma once

#include <QDialog>

#include <string>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TTwitterForm : public QDialog {
 public:
  explicit TTwitterForm(QWidget* Owner = nullptr);

  QLineEdit* edFile;        // read-only, not focusable
  QPlainTextEdit* meMessage;  // at most 120 characters
  QPushButton* btSend;
  QPushButton* btCancel;

  std::string Message() const;
  static constexpr int kMaxLength = 120;
};
