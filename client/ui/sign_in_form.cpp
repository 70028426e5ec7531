/*
 * Runs the two-stage sign-in window: the user enters a server address, and btSignInClick asks the
 * server how it signs in. A server offering browser sign-in gets a temporary token and a nested
 * TOAuthLoginForm, after which the final token is fetched and stored; any other server makes the
 * form grow and show the name and password fields, and a second Sign In only stores them for the
 * caller. FBusy is set for the whole server exchange and blocks re-entry, Escape and the close
 * message. Every step reads and writes the shared session through LockSession and SessionSnapshot.
 */
#include "client/ui/sign_in_form.h"

#include "client/ascii_text.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/connection_settings_form.h"
#include "client/ui/form_support.h"
#include "client/ui/oauth_login_form.h"
#include "platform/prompts.h"

#include <QComboBox>
#include <QEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QKeyEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

using client_ui::q;
using client_ui::s;

// Entry 0 is selected by the constructor; ExecuteSignInDialog then replaces the edit text with the
// session's address.
const char* const TSignInForm::PresetAddresses[3] = {
    kBuiltInEndpoint,
    "https://eu.ambrel.tarvik.example",
    "https://files.example.com",
};

namespace {

// The first stage shows only the address row; the second adds the name and password rows, and
// PlaceControls keeps the buttons anchored to the bottom edge.
constexpr int kFirstStageHeight = 162;
constexpr int kSecondStageHeight = 262;

bool IsHostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

bool IsUsableServerAddress(const std::string& Address) {
  std::string a = ascii::trim(Address);
  if (a.empty()) return false;
  for (unsigned char c : a)
    if (c <= ' ' || c == 0x7F || c == '\\' || c == '@' || c == '?' || c == '#') return false;
  std::string rest = a;
  const size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    const std::string scheme = ascii::lower(rest.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    rest.erase(0, sep + 3);
  }
  std::string host = rest.substr(0, rest.find('/'));
  if (host.empty()) return false;
  if (host[0] == '[') {
    const size_t close = host.find(']');
    // Refuses a missing "]" and an empty "[]".
    if (close == std::string::npos || close == 1) return false;
    for (unsigned char c : host.substr(1, close - 1))
      if (!std::isxdigit(c) && c != ':' && c != '.') return false;
    const std::string after = host.substr(close + 1);
    return after.empty() || after[0] == ':';
  }
  // Everything after the last colon is treated as a port and not checked further.
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (!IsHostChar(c)) return false;
  return true;
}

TSignInForm::TSignInForm(QWidget* Owner) : QDialog(Owner) {
  setObjectName("TSignInForm");
  setWindowTitle("Sign In");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // FormShow drops this flag once the window is shown, so it only helps the window come up in
  // front.
  setWindowFlag(Qt::WindowStaysOnTopHint);  // until shown

  imIcon = new client_ui::TClickImage(this);
  imIcon->setObjectName("imIcon");
  imIcon->setAlignment(Qt::AlignCenter);
  // Reads the session at click time, so it opens whatever address edAddressExit or the sign-in
  // last stored.
  imIcon->OnClick = [] { client_ui::OpenWebAddress(SessionSnapshot().LoginInfo.Address); };

  edAddress = new QComboBox(this);
  edAddress->setObjectName("edAddress");
  edAddress->setEditable(true);
  edAddress->setInsertPolicy(QComboBox::NoInsert);
  edAddress->setToolTip("Enter the server address.");
  for (const char* preset : PresetAddresses) edAddress->addItem(preset);
  edAddress->setCurrentIndex(0);
  // The filter catches focus leaving the address text, which triggers edAddressExit.
  edAddress->lineEdit()->installEventFilter(this);

  edUsername = new QLineEdit(this);
  edUsername->setObjectName("edUsername");
  edUsername->setToolTip("Enter your user name.");
  edUsername->setPlaceholderText("Enter your user name");
  edUsername->hide();
  edUsername->installEventFilter(this);
  edPassword = new QLineEdit(this);
  edPassword->setObjectName("edPassword");
  edPassword->setToolTip("Enter your password.");
  edPassword->setPlaceholderText("Enter your password");
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->hide();

  btSignIn = new QPushButton("Sign In", this);
  btSignIn->setObjectName("btSignIn");
  btSignIn->setDefault(true);
  btSettings = new QPushButton("Connection...", this);
  btSettings->setObjectName("btSettings");
  btSettings->setAutoDefault(false);
  pbStatus = new QProgressBar(this);
  pbStatus->setObjectName("pbStatus");
  pbStatus->setRange(0, 0);  // marquee
  pbStatus->setTextVisible(false);
  pbStatus->hide();

  connect(btSignIn, &QPushButton::clicked, this, [this] { btSignInClick(); });
  connect(btSettings, &QPushButton::clicked, this, [this] { btSettingsClick(); });

  resize(414, kFirstStageHeight);
  PlaceControls();

  // Closing by this message goes through the same rule as Escape: ignored while busy, and only
  // when visible.
  FWindow = std::make_unique<platform::messages::Window>("TSignInForm");
  FWindow->on_close([this] {
    if (!FBusy && isVisible()) reject();
  });
  FormCreate();
}

TSignInForm::~TSignInForm() = default;

// Geometry is computed from the current size; at width 414 the address box is 330 wide and Sign In
// sits at x 314, 40 pixels above the bottom.
void TSignInForm::PlaceControls() {
  const int w = width(), h = height();
  imIcon->setGeometry(12, 12, 48, 48);
  edAddress->setGeometry(72, 22, w - 84, 26);
  edUsername->setGeometry(72, 62, w - 84, 26);
  edPassword->setGeometry(72, 100, w - 84, 26);
  btSettings->setGeometry(w - 216, h - 40, 108, 28);
  btSignIn->setGeometry(w - 100, h - 40, 88, 28);
  pbStatus->setGeometry(12, h - 34, w - 240, 16);
}

// Covers Escape, the title-bar close and the message window, so none of them can close the dialog
// during the server exchange in btSignInClick.
void TSignInForm::reject() {
  if (!FBusy) QDialog::reject();
}

void TSignInForm::resizeEvent(QResizeEvent* Event) {
  QDialog::resizeEvent(Event);
  PlaceControls();
}

void TSignInForm::FormCreate() {
  const QPixmap icon = client_ui::BrandIcon(48);
  if (!icon.isNull()) imIcon->setPixmap(icon);
  setWindowTitle("Sign In - " + client_ui::ApplicationTitle());
  edAddress->lineEdit()->deselect();
}

void TSignInForm::FormShow() {
  client_ui::StopStayingOnTop(this);
  if (const QScreen* sc = screen()) move(sc->availableGeometry().center() - rect().center());
  raise();
  activateWindow();
}

void TSignInForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Spontaneous shows, such as restoring from minimised, do not re-centre the window.
  if (!Event->spontaneous()) FormShow();
}

bool TSignInForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == edAddress->lineEdit() && Event->type() == QEvent::FocusOut) edAddressExit();
  if (Watched == edUsername && Event->type() == QEvent::KeyPress) {
    // Enter after the user name goes on to the password: signing in without one would
    // only fail and start the window over, without the name.
    const int key = static_cast<QKeyEvent*>(Event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !edPassword->isHidden() &&
        edPassword->text().isEmpty()) {
      edPassword->setFocus(Qt::TabFocusReason);
      return true;
    }
  }
  // Focus-out is never consumed, so the line edit still handles it after edAddressExit runs.
  return QDialog::eventFilter(Watched, Event);
}

void TSignInForm::edAddressExit() {
  const std::string typed = ascii::trim(s(edAddress->currentText()));
  // An address that cannot be used stays as typed: the sign-in refuses it with a message.
  if (!IsUsableServerAddress(typed)) return;
  {
    auto session = LockSession();
    session->LoginInfo.Address = typed;
  }
  // The box is then refilled from the session, so it shows the address as held after
  // ParseServerAddress rather than as typed.
  ParseServerAddress();
  edAddress->setEditText(q(SessionSnapshot().LoginInfo.Address));
}

void TSignInForm::btSettingsClick() {
  TConnectionSettingsForm form(this);
  form.exec();
}

void TSignInForm::ShowError(const std::string& Text) {
  platform::prompts()->message_box(s(client_ui::ApplicationTitle()), Text,
                                   platform::MessageButtons::Ok, platform::MessageIcon::Error);
}

void TSignInForm::btSignInClick() {
  if (FBusy) return;
  SignedIn = false;
  // Kept so the address box returns to its state from ExecuteSignInDialog, which disables it when
  // the endpoint is forced.
  const bool addressEnabled = edAddress->isEnabled();
  const std::string address = ascii::trim(s(edAddress->currentText()));
  if (!IsUsableServerAddress(address)) {
    // Never sent anywhere: the window stays open for a better address.
    ShowError("Could not retrieve appliance information. \rAddress: " + address +
              "\rThe server address is not valid.");
    return;
  }
  FBusy = true;

  // Any earlier token and file password are dropped, and the typed address, name and password are
  // stored before the server is asked, so a failure still leaves them stored.
  LoadInternetSettings();
  {
    auto session = LockSession();
    session->SessionToken.clear();
    session->SessionTokenTime = 0;
    session->SessionFilePassword.clear();
  }
  TLoginInfo info = SessionSnapshot().LoginInfo;
  info.Address = address;
  info.UserName = s(edUsername->text());
  info.Password = s(edPassword->text());
  info.AuthToken.clear();
  SaveLoginInfo(info);

  // The visible name field marks the second stage; no server call is made here.
  if (!edUsername->isHidden()) {
    // Second stage: the caller signs in with the name and password just stored.
    SignedIn = true;
    FBusy = false;
    accept();
    return;
  }

  edAddress->setEnabled(false);
  btSignIn->setEnabled(false);
  btSettings->setEnabled(false);
  pbStatus->show();
  bool close = true;
  {
    TTarvik client;
    client.Disconnect();
    bool oauth = false;
    // GetApplianceInfo sets oauth when the server wants browser sign-in; failure shows the error
    // and, with close still true, ends the dialog as rejected.
    if (!client.GetApplianceInfo(oauth)) {
      ShowError("Could not retrieve appliance information. \rAddress: " + address + "\r" +
                client.LastStatus());
    } else if (oauth) {
      std::string temporary, url;
      if (!client.GetTempAuthToken("Windows Desktop", temporary, url)) {
        ShowError("Could not retrieve the temporary token. " + client.LastStatus());
      } else if (!client_ui::IsWebAddress(url)) {
        // The page is opened in a browser: only a web address of the server's choosing.
        ShowError("Could not retrieve the temporary token. The sign-in address is not valid.");
      } else {
        bool browserSignedIn = false;
        {
          TOAuthLoginForm browser(this);
          browser.OAuthType = otTarvikOAuth;
          browser.OAuthURL = url;
          // A local event loop waits until the browser window hides; it is skipped when the window
          // is already hidden after show, since nothing would then quit it.
          QEventLoop wait;
          browser.OnHidden = [&wait] { wait.quit(); };
          browser.show();
          if (browser.isVisible()) wait.exec();
          // Cleared before the browser is destroyed so nothing calls back into the finished loop.
          browser.OnHidden = nullptr;
          browserSignedIn = browser.SignedIn;
        }
        if (browserSignedIn) {
          std::string token;
          if (client.GetAuthToken(temporary, token)) {
            TLoginInfo signedIn = SessionSnapshot().LoginInfo;
            signedIn.AuthToken = token;
            // The session gets the token as returned, even empty; SignedIn and the stored login
            // need a non-empty one.
            LockSession()->LoginInfo.AuthToken = token;
            SignedIn = !token.empty();
            if (!token.empty()) SaveLoginInfo(signedIn);
          } else {
            ShowError("Could not retrieve the authentication token. " + client.LastStatus());
          }
        }
      }
    } else {
      LockSession()->LoginInfo.AuthToken.clear();
      edUsername->show();
      edPassword->show();
      resize(width(), kSecondStageHeight);
      edUsername->setFocus();
      // The window stays open for the name and password; the next Sign In takes the second-stage
      // branch.
      close = false;
    }
  }
  pbStatus->hide();
  edAddress->setEnabled(addressEnabled);
  btSignIn->setEnabled(true);
  btSettings->setEnabled(true);
  FBusy = false;
  // done is used instead of accept or reject because FBusy is already clear and every path that
  // reaches here ends the dialog.
  if (close) done(SignedIn ? Accepted : Rejected);
}

bool ExecuteSignInDialog() {
  TSignInForm form;
  const TSessionValues v = SessionSnapshot();
  form.edAddress->setEditText(q(v.LoginInfo.Address));
  form.edAddress->setEnabled(!v.ForceEndpoint);
  // The defaults file's endpoint is added once, only when the list lacks that exact text.
  if (!v.DefaultEndpoint.empty() && form.edAddress->findText(q(v.DefaultEndpoint)) < 0)
    form.edAddress->addItem(q(v.DefaultEndpoint));
  form.edUsername->setText(q(v.LoginInfo.UserName));
  form.edPassword->setText(q(v.LoginInfo.Password));
  client_ui::CloseWhenCallerGivesUp(&form);
  form.exec();
  // Returns after the modal loop ends, whichever way the window closed.
  return form.SignedIn;
}
