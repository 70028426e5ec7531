// The sign-in window against the local test service: the address stage, the user name and
// password stage with a wrong and then a right password, the browser sign-in through a
// fake page, and addresses that are refused before anything is sent.
#include "client/aes.h"
#include "client/tests/service_test_fixture.h"
#include "client/ui/client_dialogs.h"
#include "client/ui/oauth_login_form.h"
#include "client/ui/sign_in_form.h"
#include "client/ui/tests/ui_test_support.h"
#include "platform/folders.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using tarvik_test::ServiceTest;
using ui_test::WhenShown;

namespace {

// Short name for the current-user settings hive, where the sign-in keeps the protected password
// and token.
constexpr auto HKCU = platform::Registry::CurrentUser;

// Everything the settings hive keeps on disk, as bytes.
std::string SettingsBytes() {
  // Reads the settings database and its -wal file as raw bytes and joins them, so a search also
  // covers data that has not reached the main file; a file that cannot be opened adds nothing.
  std::string all;
  for (const char* name : {"/hkcu.db", "/hkcu.db-wal"}) {
    std::ifstream in(platform::folders::settings_dir() + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

// A page that the test scripts: each navigation is recorded and answered by Script.
class FakeBrowser : public TOAuthBrowser {
 public:
  explicit FakeBrowser(QWidget* Parent) : FWidget(new QWidget(Parent)) {}
  QWidget* Widget() override { return FWidget; }
  // Each address is recorded before Script runs, so a script that calls OnDocumentComplete or
  // OnWindowClosing does so while the form is still inside its Navigate call.
  void Navigate(const QString& URL) override {
    Navigated.push_back(URL);
    if (Script) Script(*this, URL);
  }
  bool Busy() const override { return false; }

  // Static so the test body can read them after the form that owns the browser has been destroyed;
  // SetUp clears both before each test.
  static inline std::vector<QString> Navigated;
  static inline std::function<void(FakeBrowser&, const QString&)> Script;

 private:
  QWidget* FWidget;
};

class SignInFormTest : public ServiceTest {
 protected:
  void SetUp() override {
    StartService({});
    ASSERT_FALSE(HasFatalFailure());
    // Only the address is stored: the client has to ask.
    TLoginInfo info;
    info.Address = svc->address();
    SaveLoginInfo(info);
    InstallClientDialogs();
    FakeBrowser::Navigated.clear();
    FakeBrowser::Script = nullptr;
    // Every browser sign-in window made during the test gets a FakeBrowser; TearDown resets the
    // factory to nullptr.
    SetOAuthBrowserFactory([](QWidget* Parent) { return std::make_unique<FakeBrowser>(Parent); });
  }
  void TearDown() override {
    SetOAuthBrowserFactory(nullptr);
    RemoveClientDialogs();
    ServiceTest::TearDown();
  }

  // Collects the texts of the message boxes the scripted prompts were asked to show, in call
  // order, skipping every other kind of prompt.
  std::vector<std::string> MessageTexts() {
    std::vector<std::string> texts;
    for (const auto& c : prompts->calls())
      if (c.kind == platform::ScriptedPrompts::Kind::Message) texts.push_back(c.text);
    return texts;
  }
};

}  // namespace

TEST_F(SignInFormTest, PasswordSignInTakesTwoStagesAndAWrongPasswordAsksAgain) {
  int shown = 0;
  // answer is a named std::function so that the handler can register itself again for the second
  // showing of the window.
  std::function<void(TSignInForm&)> answer = [&](TSignInForm& f) {
    ++shown;
    EXPECT_EQ(f.windowTitle().left(10), "Sign In - ");
    EXPECT_EQ(f.edAddress->currentText().toStdString(), svc->address());
    EXPECT_TRUE(f.edUsername->isHidden());
    // 162 pixels is the address-only stage; once the address is accepted the window grows to 262
    // to make room for the user name and password rows.
    EXPECT_EQ(f.height(), 162);
    // The address as a user might type it: blanks and the API path go.
    f.edAddress->setEditText(QString::fromStdString("  " + svc->address() + "/api/ "));
    f.btSignIn->click();
    // The server offers no browser sign-in: the window grows and asks for the account.
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.edUsername->isHidden());
    EXPECT_FALSE(f.edPassword->isHidden());
    EXPECT_EQ(f.height(), 262);
    EXPECT_EQ(f.edPassword->echoMode(), QLineEdit::Password);
    f.edUsername->setText("alice");
    // The first showing types a wrong password. The window still closes with SignedIn set, and the
    // refusal then arrives as a message answered with Retry, which shows the window a second time.
    f.edPassword->setText(shown == 1 ? "wrong" : "pw-alice");
    f.btSignIn->click();
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(f.SignedIn);
    if (shown == 1) WhenShown<TSignInForm>(answer);  // asked again after the refusal
  };
  WhenShown<TSignInForm>(answer);
  // Queues Retry as the answer to the message that reports the refused password, so the client
  // asks again.
  prompts->answer_message(platform::MessageResult::Retry);

  TTarvik client;
  // GetUserInfo finds only an address stored, opens the sign-in window and runs the handlers above
  // before it returns.
  EXPECT_TRUE(client.GetUserInfo());
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Could not sign in. Invalid login or password."});

  const TSessionValues v = SessionSnapshot();
  EXPECT_EQ(v.LoginInfo.Address, svc->address());
  EXPECT_EQ(v.LoginInfo.UserName, "alice");
  // Stored protected, and nowhere in the settings as typed.
  const std::string stored = RegReadString(HKCU, kTarvikKey, "APIPassword");
  // The stored value unprotects to the password, while the password as typed appears in neither
  // the database nor its -wal file.
  EXPECT_EQ(UnprotectText(stored), "pw-alice");
  EXPECT_EQ(SettingsBytes().find("pw-alice"), std::string::npos);
  EXPECT_FALSE(svc->log().entries_for("getMyInfo").empty());
}

// Enter in the user-name box with no password yet goes on to the password box and keeps
// the name; Enter there signs in.
TEST_F(SignInFormTest, EnterAfterTheUserNameMovesToThePassword) {
  int shown = 0;
  WhenShown<TSignInForm>([&](TSignInForm& f) {
    ++shown;
    // The first click passes the address stage; the assertion ends the handler if the account rows
    // did not appear.
    f.btSignIn->click();
    ASSERT_FALSE(f.edUsername->isHidden());
    f.edUsername->clear();
    f.edPassword->clear();
    f.edUsername->setFocus();
    QTest::keyClicks(f.edUsername, "alice");
    QTest::keyClick(f.edUsername, Qt::Key_Return);
    EXPECT_TRUE(f.isVisible()) << "Enter closed the window without a password";
    EXPECT_EQ(f.edUsername->text().toStdString(), "alice");
    // Enter with an empty password only moves focus to the password box, so no refusal message is
    // shown and the window is shown only once.
    EXPECT_EQ(f.focusWidget(), f.edPassword);
    QTest::keyClicks(f.edPassword, "pw-alice");
    QTest::keyClick(f.edPassword, Qt::Key_Return);
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(f.SignedIn);
  });
  TTarvik client;
  EXPECT_TRUE(client.GetUserInfo());
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(MessageTexts().empty());
  EXPECT_EQ(SessionSnapshot().LoginInfo.UserName, "alice");
}

TEST_F(SignInFormTest, BrowserSignInStoresOnlyTheProtectedAuthenticationToken) {
  svc->set_browser_sign_in(true);
  bool refusedClose = false;
  // Runs inside the form's first navigation; the token query item of the address is what the
  // service uses to match the approval below.
  FakeBrowser::Script = [&](FakeBrowser& page, const QString& URL) {
    const std::string token = QUrlQuery(QUrl(URL)).queryItemValue("token").toStdString();
    // The page the user signs in on: no marker yet, so the window stays.
    page.OnDocumentComplete("Sign in", "<form><input name=\"login\"></form>");
    auto* form = ui_test::VisibleWindow<TOAuthLoginForm>();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "Sign in");
    // A script that wants the window closed is refused.
    page.OnWindowClosing();
    refusedClose = form->isVisible();
    // The user signs in: the service approves, and the page says so by script.
    ASSERT_TRUE(svc->users().approve_browser_sign_in(token, alice.id));
    // The marker is matched in upper case too, and the page asking to close is what completes the
    // browser sign-in.
    page.OnDocumentComplete("Signed in", "<p>You are signed in.</p><SCRIPT>window.close();</SCRIPT>");
  };
  WhenShown<TSignInForm>([](TSignInForm& f) { f.btSignIn->click(); });

  TTarvik client;
  EXPECT_TRUE(client.GetUserInfo());
  ASSERT_EQ(FakeBrowser::Navigated.size(), 1u);
  // Exactly one page is opened, and it is under the server's /oauth/ path.
  EXPECT_TRUE(FakeBrowser::Navigated[0].startsWith(QString::fromStdString(svc->address() + "/oauth/")));
  EXPECT_TRUE(refusedClose);
  EXPECT_TRUE(MessageTexts().empty());

  const std::string token = SessionSnapshot().LoginInfo.AuthToken;
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(UnprotectText(RegReadString(HKCU, kTarvikKey, "AuthToken")), token);
  // The raw token does not appear in the settings bytes; only its protected form is stored.
  EXPECT_EQ(SettingsBytes().find(token), std::string::npos);
  // The status check and the exchange of the token are each made exactly once.
  EXPECT_EQ(svc->log().entries_for("getAuthTokenStatus").size(), 1u);
  EXPECT_EQ(svc->log().entries_for("getTokenByAuthToken").size(), 1u);
}

TEST_F(SignInFormTest, ClosingTheBrowserWindowLeavesTheUserSignedOut) {
  svc->set_browser_sign_in(true);
  FakeBrowser::Script = [](FakeBrowser& page, const QString&) {
    page.OnDocumentComplete("Sign in", "<form></form>");
    // The close is posted to the event loop instead of being done inside Navigate, so it happens
    // after the form has finished opening its page.
    QTimer::singleShot(0, [] {
      if (auto* form = ui_test::VisibleWindow<TOAuthLoginForm>()) form->close();
    });
  };
  WhenShown<TSignInForm>([](TSignInForm& f) { f.btSignIn->click(); });

  TTarvik client;
  // Closing the window without a completed sign-in makes GetUserInfo fail; no status check is sent
  // and no token is stored.
  EXPECT_FALSE(client.GetUserInfo());
  EXPECT_EQ(FakeBrowser::Navigated.size(), 1u);
  EXPECT_TRUE(svc->log().entries_for("getAuthTokenStatus").empty());
  EXPECT_TRUE(RegReadString(HKCU, kTarvikKey, "AuthToken").empty());
}

TEST_F(SignInFormTest, UnusableAddressesAreRefusedBeforeAnythingIsSent) {
  // Each address is refused: a space in the host, schemes other than http and https, user info, a
  // query, empty text, a bare scheme and a backslash.
  const std::string bad[] = {
      "my server.example", "ftp://files.example", "https://bob@files.example",
      "https://files.example/x?y=1", "gopher://files.example:70", "", "https://",
      "https://files.example\\share",
  };
  for (const std::string& address : bad) {
    SCOPED_TRACE(address);
    // A fresh set of scripted prompts for each address, so MessageTexts sees only that address's
    // message.
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
    bool stayed = false;
    WhenShown<TSignInForm>([&](TSignInForm& f) {
      f.edAddress->setEditText(QString::fromStdString(address));
      f.btSignIn->click();
      stayed = f.isVisible();
      // A refused address keeps the window open, so the handler closes it to end the dialog.
      f.close();
    });
    EXPECT_FALSE(ExecuteSignInDialog());
    EXPECT_TRUE(stayed);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Could not retrieve appliance information. \rAddress: " +
                                                       address + "\rThe server address is not valid."});
  }
  // No request reached the service, and none of the refused addresses replaced the stored one.
  EXPECT_TRUE(svc->log().entries().empty());
  EXPECT_EQ(SessionSnapshot().LoginInfo.Address, svc->address());
}

TEST_F(SignInFormTest, AnUnreachableServerEndsTheSignInWithTheStatusText) {
  // The test relies on port 1 on the loopback address refusing connections.
  const std::string address = "http://127.0.0.1:1";
  WhenShown<TSignInForm>([&](TSignInForm& f) {
    f.edAddress->setEditText(QString::fromStdString(address));
    f.btSignIn->click();
  });
  EXPECT_FALSE(ExecuteSignInDialog());
  const auto texts = MessageTexts();
  ASSERT_EQ(texts.size(), 1u);
  // The message has to start with the fixed prefix and the address; the size check shows that some
  // status text follows the last carriage return.
  EXPECT_EQ(texts[0].rfind("Could not retrieve appliance information. \rAddress: " + address + "\r", 0), 0u)
      << texts[0];
  EXPECT_GT(texts[0].size(), std::string("Could not retrieve appliance information. \rAddress: \r").size() +
                                 address.size());
}

// Blanks around the text, an /api/ path, upper-case schemes, an IPv6 literal and even a
// non-numeric port text are accepted. The file scheme, a space in the host, user info, a fragment,
// a bad IPv6 literal and an empty host are not.
TEST(SignInForm, ServerAddressesThatCanBeUsed) {
  const struct {
    const char* address;
    bool usable;
  } cases[] = {
      {"files.example.com", true},          {"https://files.example.com/api/", true},
      {"http://127.0.0.1:8080/root", true}, {" files.example.com ", true},
      {"https://[::1]:8443", true},         {"HTTPS://FILES.EXAMPLE.COM", true},
      {"files.example.com:x443", true},     {"file:///etc/passwd", false},
      {"https://a b.example", false},       {"https://u:p@files.example.com", false},
      {"https://files.example.com#x", false}, {"https://[zz]:1", false},
      {"https://:443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUsableServerAddress(c.address), c.usable) << c.address;
}
