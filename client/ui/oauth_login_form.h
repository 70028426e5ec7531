// The browser sign-in window: shows the service's sign-in page and recognises the page
// that says the user has signed in. The page runs in an embedded browser behind
// TOAuthBrowser (Qt WebEngine in the programs; tests install a fake with
// SetOAuthBrowserFactory).
//
//   TOAuthLoginForm form;
//   form.OAuthType = otTarvikOAuth;
//   form.OAuthURL = address;
//   form.show();   // closes itself (hidden) once signed in, or when the user closes it
//   ... wait while form.isVisible() ...
//   if (form.SignedIn) ...
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

class QStatusBar;

// How the result page of a browser sign-in is read.
enum TOAuthType { otTarvikOAuth, otKWB, otTarvik, otGoogle };

// The embedded browser as the sign-in window uses it. Events are called on the GUI
// thread; the page can neither show script-error dialogs nor close the window.
class TOAuthBrowser {
 public:
  virtual ~TOAuthBrowser() = default;
  // The widget that shows the page; the form takes it as a child.
  virtual QWidget* Widget() = 0;
  virtual void Navigate(const QString& URL) = 0;
  virtual bool Busy() const = 0;

  // A document finished loading: its title and the HTML inside its body element.
  std::function<void(const QString& Title, const QString& BodyHTML)> OnDocumentComplete;
  // The browser's status text (the address under the mouse, progress).
  std::function<void(const QString& Text)> OnStatusTextChange;
  // A script asked to close the window; the form refuses.
  std::function<void()> OnWindowClosing;
};

using TOAuthBrowserFactory = std::function<std::unique_ptr<TOAuthBrowser>(QWidget* Parent)>;
// Replaces the browser of the windows created from now on (nullptr: Qt WebEngine).
void SetOAuthBrowserFactory(TOAuthBrowserFactory Factory);
// The Qt WebEngine browser (oauth_web_browser.cpp).
std::unique_ptr<TOAuthBrowser> CreateWebEngineBrowser(QWidget* Parent);

class TOAuthLoginForm : public QDialog {
 public:
  explicit TOAuthLoginForm(QWidget* Owner = nullptr);
  ~TOAuthLoginForm() override;

  TOAuthBrowser* wbOAuth() const { return FBrowser.get(); }
  QStatusBar* sbStatus;

  std::string OAuth;     // the value read from the result page
  std::string OAuthURL;  // the page to open
  TOAuthType OAuthType = otTarvikOAuth;
  bool SignedIn = false;

  void FormCreate();
  void FormShow();
  void FormActivate();
  void wbOAuthDocumentComplete(const QString& Title, const QString& BodyHTML);
  void wbOAuthStatusTextChange(const QString& Text);
  // Always refused: a script on the page cannot close the browser.
  bool wbOAuthWindowClosing();

  // Called when the window is hidden (signed in, or closed by the user).
  std::function<void()> OnHidden;

 protected:
  void showEvent(QShowEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  std::unique_ptr<TOAuthBrowser> FBrowser;
  bool FFirstUse = true;  // no page opened yet
};
