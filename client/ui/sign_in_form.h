// The sign-in window: asks for the server address, then either sends the user to the
// service's browser sign-in (TOAuthLoginForm) or, when the server offers none, takes a
// user name and password. What it signs in with is stored with SaveLoginInfo; the caller
// then signs in with it.
//
// ExecuteSignInDialog() is the whole sign-in dialog as the client's sign-in step shows it
// (fill, show modally, answer SignedIn); client_dialogs.h installs it.
#pragma once

#include "platform/messages.h"

#include <QDialog>

#include <memory>
#include <string>

class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
namespace client_ui {
class TClickImage;
}

class TSignInForm : public QDialog {
 public:
  explicit TSignInForm(QWidget* Owner = nullptr);
  ~TSignInForm() override;

  client_ui::TClickImage* imIcon;  // a click opens the server address in the browser
  QComboBox* edAddress;
  QLineEdit* edUsername;  // hidden until the server asks for a password
  QLineEdit* edPassword;
  QPushButton* btSignIn;
  QPushButton* btSettings;
  QProgressBar* pbStatus;  // marquee, shown while the server is asked

  bool SignedIn = false;

  // The three preset service addresses of the address box, the first selected.
  static const char* const PresetAddresses[3];

  void FormCreate();
  void FormShow();
  void edAddressExit();
  void btSettingsClick();
  void btSignInClick();

 protected:
  // Ignored while the server is being asked; the step closes the window itself.
  void reject() override;
  void showEvent(QShowEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void PlaceControls();
  void ShowError(const std::string& Text);

  // Listens as class "TSignInForm": a sign-in stored by another program closes the window.
  std::unique_ptr<platform::messages::Window> FWindow;
  bool FBusy = false;  // inside btSignInClick
};

// Whether the typed server address can be used: an http or https address (or one without
// a scheme) whose host is a plain name, an IPv4 or a bracketed IPv6 address, with no user
// part and no blanks or control characters. The text is trimmed first.
bool IsUsableServerAddress(const std::string& Address);

// The client's sign-in dialog, on the calling (GUI) thread: fills a TSignInForm from the
// session (address, disabled when the endpoint is forced; the defaults file's endpoint in
// the list; the stored user name and password), shows it modally and returns SignedIn.
bool ExecuteSignInDialog();
