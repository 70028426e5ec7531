/*
 * Runs a sign-in page in an embedded browser and scans each finished page for a result according
 * to OAuthType. The browser comes from the factory set with SetOAuthBrowserFactory, or from
 * CreateWebEngineBrowser when none is set. The creator sets OAuthType and OAuthURL before showing;
 * the first activation, or the call queued after the show, navigates once. A page holding the
 * close script, a realm, a token or a code sets SignedIn (and OAuth where a value was found) and
 * accepts the dialog. The factory lives in a static guarded by its own mutex.
 */
#include "client/ui/oauth_login_form.h"

#include "client/ascii_text.h"
#include "client/ui/form_support.h"

#include <QEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <mutex>

using client_ui::q;
using client_ui::s;

namespace {

std::mutex& FactoryLock() {
  static std::mutex m;  // guards the factory; taken alone
  return m;
}

TOAuthBrowserFactory& Factory() {
  static TOAuthBrowserFactory f;
  return f;
}

// Lower-cases ASCII letters only; every other byte, including UTF-8 sequences, is left as it is.
std::string Lower(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

}  // namespace

void SetOAuthBrowserFactory(TOAuthBrowserFactory NewFactory) {
  std::lock_guard l(FactoryLock());
  Factory() = std::move(NewFactory);
}

TOAuthLoginForm::TOAuthLoginForm(QWidget* Owner) : QDialog(Owner) {
  setObjectName("TOAuthLoginForm");
  setWindowTitle("Authentication");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowFlag(Qt::WindowStaysOnTopHint);  // until shown
  resize(764, 541);

  TOAuthBrowserFactory factory;
  {
    std::lock_guard l(FactoryLock());
    // The factory is copied under the lock and called after the lock is released, so the lock is
    // not held while the factory runs.
    factory = Factory();
  }
  // An empty factory falls back to the default browser.
  FBrowser = factory ? factory(this) : CreateWebEngineBrowser(this);
  FBrowser->Widget()->setObjectName("wbOAuth");
  // Reparented so the form owns the browser's widget.
  FBrowser->Widget()->setParent(this);
  FBrowser->OnDocumentComplete = [this](const QString& Title, const QString& Body) {
    wbOAuthDocumentComplete(Title, Body);
  };
  FBrowser->OnStatusTextChange = [this](const QString& Text) { wbOAuthStatusTextChange(Text); };
  FBrowser->OnWindowClosing = [this] { wbOAuthWindowClosing(); };

  sbStatus = new QStatusBar(this);
  sbStatus->setObjectName("sbStatus");
  sbStatus->setSizeGripEnabled(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(FBrowser->Widget(), 1);
  layout->addWidget(sbStatus);
  FormCreate();
}

TOAuthLoginForm::~TOAuthLoginForm() {
  // The browser's events point at this form: silence them before the members go.
  if (FBrowser) {
    FBrowser->OnDocumentComplete = nullptr;
    FBrowser->OnStatusTextChange = nullptr;
    FBrowser->OnWindowClosing = nullptr;
  }
}

void TOAuthLoginForm::FormCreate() {
  const QScreen* sc = screen();
  // Without a screen, 1024x768 is assumed.
  const QSize area = sc ? sc->size() : QSize(1024, 768);
  QSize size(764, 541);
  // Example: a 1920x1080 screen gives 990x660, while 800x600 keeps 764x541 because neither limit
  // is exceeded.
  if (area.width() > 800) size.setWidth(990);
  if (area.height() > 600) size.setHeight(660);
  resize(size);
  // Arms the single navigation that FormActivate performs.
  FFirstUse = true;
}

void TOAuthLoginForm::FormShow() {
  client_ui::StopStayingOnTop(this);
  const QScreen* sc = screen();
  const int height = sc ? sc->size().height() : 768;
  // These types replace FormCreate's size. For example, otTarvikOAuth on a screen taller than 600
  // pixels gets 720x740; other types keep FormCreate's size.
  if (OAuthType == otTarvikOAuth)
    resize(720, height > 600 ? 740 : 580);
  else if (OAuthType == otGoogle)
    resize(680, 580);
  if (sc) move(sc->availableGeometry().center() - rect().center());
  raise();
  activateWindow();
}

void TOAuthLoginForm::FormActivate() {
  // Both the queued call from showEvent and every activation come here; FFirstUse limits them to
  // one navigation.
  if (!FFirstUse) return;
  FFirstUse = false;
  FBrowser->Navigate(q(OAuthURL));
}

void TOAuthLoginForm::wbOAuthDocumentComplete(const QString& Title, const QString& BodyHTML) {
  if (!Title.isEmpty()) setWindowTitle(Title);
  // For otGoogle the page title is scanned; for every other type the body is.
  const std::string text = s(OAuthType == otGoogle ? Title : BodyHTML);
  // A blank page yields nothing, and the dialog waits for the next one.
  if (ascii::trim_blanks(text).empty()) return;
  switch (OAuthType) {
    case otTarvikOAuth:
      // The match ignores case through Lower. Sign-in succeeds here with OAuth left empty.
      if (Lower(text).find("<script>window.close();</script>") != std::string::npos) {
        SignedIn = true;
        accept();
        return;
      }
      break;
    case otKWB: {
      // The page ends the value with "</DIV>" in exactly this case; a page without that
      // end gives nothing.
      const size_t at = text.find("OAuth realm");
      if (at != std::string::npos) {
        const size_t end = text.find("</DIV>", at);
        // The value runs from "OAuth realm" up to, but not including, the end marker, with blanks
        // trimmed.
        if (end != std::string::npos) OAuth = ascii::trim_blanks(text.substr(at, end - at));
      }
      break;
    }
    case otTarvik: {
      const std::string marker = "var token='";
      const size_t at = text.find(marker);
      if (at != std::string::npos) {
        // Without its closing "';" the token is incomplete: nothing is taken.
        const size_t from = at + marker.size();
        const size_t end = text.find("';", from);
        if (end != std::string::npos) OAuth = ascii::trim_blanks(text.substr(from, end - from));
      }
      break;
    }
    case otGoogle: {
      const std::string marker = " code=";
      const size_t at = text.find(marker);
      // The code is everything after " code=" to the end of the title, untrimmed: a title ending "
      // code=abc" gives "abc".
      if (at != std::string::npos) OAuth = text.substr(at + marker.size());
      break;
    }
  }
  // A non-empty OAuth from any type signs in and closes the dialog.
  if (!OAuth.empty()) {
    SignedIn = true;
    accept();
  }
}

void TOAuthLoginForm::wbOAuthStatusTextChange(const QString& Text) {
  sbStatus->showMessage(Text);
}

bool TOAuthLoginForm::wbOAuthWindowClosing() { return false; }

void TOAuthLoginForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Shows sent by the window system skip FormShow, so its sizing and centring do not repeat.
  if (!Event->spontaneous()) FormShow();
  // Activation may never come on a platform without a window manager (offscreen): open
  // the page once the window is up either way.
  QTimer::singleShot(0, this, [this] { FormActivate(); });
}

void TOAuthLoginForm::hideEvent(QHideEvent* Event) {
  QDialog::hideEvent(Event);
  // OnHidden runs only for hides the program causes, not for ones sent by the window system.
  if (!Event->spontaneous() && OnHidden) OnHidden();
}

void TOAuthLoginForm::changeEvent(QEvent* Event) {
  QDialog::changeEvent(Event);
  // Each activation reaches FormActivate, which navigates only the first time.
  if (Event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}
