// The browser sign-in in the real engine: the test service's sign-in page loads in Qt
// WebEngine (offscreen), the user signs in on it, and the page that closes itself by
// script signs the window in without closing the browser.
#include "client/tests/service_test_fixture.h"
#include "client/ui/oauth_login_form.h"
#include "client/ui/tests/ui_test_support.h"

#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using tarvik_test::ServiceTest;

namespace {

class BrowserSignInTest : public ServiceTest {
 protected:
  void SetUp() override {
    // Chromium refuses to start as root inside its sandbox; the engine reads this when
    // the first page is made.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox", 1);
    StartService({});
    ASSERT_FALSE(HasFatalFailure());
    svc->set_browser_sign_in(true);
  }
};

}  // namespace

TEST_F(BrowserSignInTest, TheServicesPageSignsInInTheRealEngine) {
  TTarvik client;
  std::string temporary, url;
  ASSERT_TRUE(client.GetTempAuthToken("Windows Desktop", temporary, url));

  TOAuthLoginForm form;
  form.OAuthType = otTarvikOAuth;
  form.OAuthURL = url;
  bool hidden = false;
  form.OnHidden = [&] { hidden = true; };
  form.show();
  auto* view = form.findChild<QWebEngineView*>("wbOAuth");
  ASSERT_NE(view, nullptr);

  // The sign-in page arrives: its title becomes the caption.
  ASSERT_TRUE(ui_test::Eventually([&] { return form.windowTitle() == "Sign in"; }))
      << form.windowTitle().toStdString();
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.SignedIn);

  view->page()->runJavaScript(
      "document.querySelector('input[name=login]').value='alice';"
      "document.querySelector('input[name=password]').value='pw-alice';"
      "document.querySelector('form').submit();");
  ASSERT_TRUE(ui_test::Eventually([&] { return hidden; }));
  EXPECT_TRUE(form.SignedIn);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.windowTitle(), "Signed in");

  std::string token;
  ASSERT_TRUE(client.GetAuthToken(temporary, token));
  EXPECT_FALSE(token.empty());
}
