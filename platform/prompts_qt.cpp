/*
 * Shows the suite's prompts with Qt widgets on the calling thread, meant to be the main thread.
 * make_qt_prompts wraps QtPrompts in MainThreadPrompts for that reason. Each dialog is built on
 * the stack and run modally with exec(). Text is always shown as plain text with line breaks
 * normalised. close_when_abandoned rejects an open dialog once the carried call's waiting caller
 * has given up. Balloons go to the tray icon if one is usable, and otherwise to a desktop
 * notification.
 */
#include "prompts_qt.h"

#include "desktop_notifications.h"
#include "main_thread.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

namespace platform {
namespace {

// Replaces "\r\n" before lone "\r"; in the other order, "a\r\nb" would become "a\n\nb". Here
// "a\r\nb\rc" gives "a\nb\nc".
QString display_text(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QChar('\r'), QChar('\n'));
  return s;
}

// When this runs as carried work whose caller stopped waiting, close the dialog: its
// answer has nowhere to go, and it must not stay on screen.
void close_when_abandoned(QDialog& dialog) {
  // A null flag means there is nothing to watch, so the dialog runs with no timer.
  auto flag = main_thread_call_abandoned();
  if (!flag) return;
  // The timer is a child of the dialog and dies with it, so the lambda's reference to the dialog
  // cannot outlive it; the flag is copied in to stay alive.
  auto* timer = new QTimer(&dialog);
  QObject::connect(timer, &QTimer::timeout, &dialog, [&dialog, flag] {
    // Checked every 50 ms; reject() ends exec(), and the caller then reads the answer as
    // cancelled.
    if (*flag) dialog.reject();
  });
  timer->start(50);
}

QLabel* plain_label(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(display_text(text), parent);
  label->setObjectName(QStringLiteral("text"));
  // Plain text, so markup-like characters in messages show as typed.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QLineEdit* line_edit(const char* name, const std::string& value, bool secret, QWidget* parent) {
  auto* edit = new QLineEdit(QString::fromStdString(value), parent);
  edit->setObjectName(QLatin1String(name));
  // Password echo mode hides the typed characters.
  if (secret) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

QDialogButtonBox* ok_cancel(QDialog& dialog) {
  // Connecting accepted and rejected means exec() returns Accepted only through OK.
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  return box;
}

}  // namespace

QtPrompts::QtPrompts(QSystemTrayIcon* tray) : tray_(tray) {}

MessageResult QtPrompts::message_box(const std::string& title, const std::string& text,
                                     MessageButtons buttons, MessageIcon icon) {
  QMessageBox box;
  box.setWindowTitle(QString::fromStdString(title));
  box.setTextFormat(Qt::PlainText);
  box.setText(display_text(text));
  switch (icon) {
    case MessageIcon::None: box.setIcon(QMessageBox::NoIcon); break;
    case MessageIcon::Information: box.setIcon(QMessageBox::Information); break;
    case MessageIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    // Qt's Critical icon stands for MessageIcon::Error.
    case MessageIcon::Error: box.setIcon(QMessageBox::Critical); break;
    case MessageIcon::Question: box.setIcon(QMessageBox::Question); break;
  }
  QMessageBox::StandardButtons set;
  switch (buttons) {
    case MessageButtons::Ok: set = QMessageBox::Ok; break;
    case MessageButtons::OkCancel: set = QMessageBox::Ok | QMessageBox::Cancel; break;
    case MessageButtons::YesNo: set = QMessageBox::Yes | QMessageBox::No; break;
    case MessageButtons::YesNoCancel:
      set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
      break;
    case MessageButtons::RetryCancel: set = QMessageBox::Retry | QMessageBox::Cancel; break;
    case MessageButtons::AbortRetryIgnore:
      set = QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
      break;
    // Same buttons as YesNo; the line after it makes No the default, so Return answers No.
    case MessageButtons::YesNoDefaultNo: set = QMessageBox::Yes | QMessageBox::No; break;
  }
  box.setStandardButtons(set);
  if (buttons == MessageButtons::YesNoDefaultNo) box.setDefaultButton(QMessageBox::No);
  // Set up before exec() so the watch runs during the modal loop.
  close_when_abandoned(box);
  box.exec();
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok: return MessageResult::Ok;
    case QMessageBox::Yes: return MessageResult::Yes;
    case QMessageBox::No: return MessageResult::No;
    case QMessageBox::Retry: return MessageResult::Retry;
    case QMessageBox::Abort: return MessageResult::Abort;
    case QMessageBox::Ignore: return MessageResult::Ignore;
    // Cancel, and a box closed without any listed button, both answer Cancel.
    default: return MessageResult::Cancel;
  }
}

std::optional<Credentials> QtPrompts::ask_credentials(const std::string& title,
                                                      const std::string& text,
                                                      const std::string& user,
                                                      const std::string& password,
                                                      bool offer_remember, bool remember) {
  QDialog dialog;
  dialog.setWindowTitle(QString::fromStdString(title));
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(plain_label(text, &dialog));
  auto* form = new QFormLayout;
  auto* user_edit = line_edit("user", user, false, &dialog);
  auto* password_edit = line_edit("password", password, true, &dialog);
  form->addRow(QObject::tr("&User name:"), user_edit);
  form->addRow(QObject::tr("&Password:"), password_edit);
  layout->addLayout(form);
  auto* remember_box = new QCheckBox(QObject::tr("&Remember my credentials"), &dialog);
  remember_box->setObjectName(QStringLiteral("remember"));
  remember_box->setChecked(remember);
  remember_box->setVisible(offer_remember);
  layout->addWidget(remember_box);
  layout->addWidget(ok_cancel(dialog));
  (user.empty() ? user_edit : password_edit)->setFocus();
  close_when_abandoned(dialog);
  // Cancel, Escape, closing the window and an abandoned call all return nullopt.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // remember stays false when the checkbox was hidden, even if it was prefilled as checked.
  return Credentials{user_edit->text().toStdString(), password_edit->text().toStdString(),
                     offer_remember && remember_box->isChecked()};
}

std::optional<std::string> QtPrompts::ask_password(const std::string& title,
                                                   const std::string& text) {
  QDialog dialog;
  dialog.setWindowTitle(QString::fromStdString(title));
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(plain_label(text, &dialog));
  // The password field always starts empty; the prompt has no prefill.
  auto* password_edit = line_edit("password", std::string(), true, &dialog);
  layout->addWidget(password_edit);
  layout->addWidget(ok_cancel(dialog));
  password_edit->setFocus();
  close_when_abandoned(dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return password_edit->text().toStdString();
}

void QtPrompts::balloon(const std::string& title, const std::string& text, BalloonKind kind) {
  // Falls back to a desktop notification when there is no tray icon, it is hidden, or the desktop
  // has no system tray.
  if (!tray_ || !tray_->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) {
    show_desktop_notification(title, text, kind);
    return;
  }
  // BalloonKind::None keeps NoIcon.
  QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
  if (kind == BalloonKind::Information) icon = QSystemTrayIcon::Information;
  if (kind == BalloonKind::Warning) icon = QSystemTrayIcon::Warning;
  if (kind == BalloonKind::Error) icon = QSystemTrayIcon::Critical;
  tray_->showMessage(QString::fromStdString(title), display_text(text), icon);
}

std::shared_ptr<Prompts> make_qt_prompts(QSystemTrayIcon* tray,
                                         std::chrono::milliseconds timeout) {
  // Wrapped so the Qt calls always run on the main thread, whatever thread asks.
  return std::make_shared<MainThreadPrompts>(std::make_shared<QtPrompts>(tray), timeout);
}

}  // namespace platform
