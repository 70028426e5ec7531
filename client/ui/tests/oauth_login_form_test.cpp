// Reading the result page of a browser sign-in, for each kind of page.
#include "client/ui/oauth_login_form.h"
#include "client/ui/sign_in_form.h"

#include <QApplication>
#include <QScreen>
#include <QStatusBar>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

// A browser that gives the form a plain child widget, loads nothing on Navigate and never reports
// itself busy, so a result page reaches the form only when the test calls OnDocumentComplete
// itself.
class SilentBrowser : public TOAuthBrowser {
 public:
  explicit SilentBrowser(QWidget* Parent) : FWidget(new QWidget(Parent)) {}
  QWidget* Widget() override { return FWidget; }
  void Navigate(const QString&) override {}
  bool Busy() const override { return false; }

 private:
  QWidget* FWidget;
};

// Records each address the form navigates to in Pages, a static list shared by every instance, so
// the test can read it after the browser is gone along with its form.
struct CountingBrowser : SilentBrowser {
  using SilentBrowser::SilentBrowser;
  void Navigate(const QString& URL) override { Pages.push_back(URL); }
  static inline std::vector<QString> Pages;
};

}  // namespace

TEST(OAuthLoginForm, ResultPagesOfEachKind) {
  // Every TOAuthLoginForm built while this factory is set gets a SilentBrowser parented to it; the
  // factory is reset to nullptr at the end so later tests build their own.
  SetOAuthBrowserFactory([](QWidget* Parent) { return std::make_unique<SilentBrowser>(Parent); });
  // Each row gives the sign-in kind, the page title and body fed to the form, and the expected
  // SignedIn and OAuth. For otKWB, OAuth is the text from "OAuth realm" up to the closing div,
  // with trailing blanks trimmed. For otTarvik, it is the quoted token with blanks trimmed. For
  // otGoogle, it is taken from the title after "code=", and the body is not read.
  const struct {
    TOAuthType type;
    const char* title;
    const char* body;
    bool signedIn;
    const char* oauth;
  } cases[] = {
      {otTarvikOAuth, "Done", "<p>ok</p><script>window.close();</script>", true, ""},
      {otTarvikOAuth, "Done", "<P>OK</P><SCRIPT>WINDOW.CLOSE();</SCRIPT>", true, ""},
      {otTarvikOAuth, "Done", "<p>Please sign in</p>", false, ""},
      {otTarvikOAuth, "", "   \r\n ", false, ""},
      {otKWB, "", "x OAuth realm=\"a\", oauth_token=\"t\" </DIV><DIV>rest</DIV>", true,
       "OAuth realm=\"a\", oauth_token=\"t\""},
      {otKWB, "", "<div>OAuth realm=\"a\"</div>", false, ""},  // "</DIV>" only in exact case
      {otKWB, "", "<div>no realm here</div>", false, ""},
      {otTarvik, "", "<script>var token=' abc123 ';</script>", true, "abc123"},
      {otTarvik, "", "<script>var token=abc</script>", false, ""},
      {otTarvik, "", "<script>var token='abc123</script>", false, ""},  // no closing "';"
      {otGoogle, "Success state=x code=4/0Ab", "<p>ignored</p>", true, "4/0Ab"},
      {otGoogle, "Denied error=access_denied", "<p>code=zzz</p>", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TOAuthLoginForm form;
    form.OAuthType = c.type;
    form.setWindowTitle("Authentication");
    // Calls the form's own browser as if a page had finished loading; the form reads the title and
    // body and settles its result at once, without being shown.
    form.wbOAuth()->OnDocumentComplete(c.title, c.body);
    EXPECT_EQ(form.SignedIn, c.signedIn);
    EXPECT_EQ(form.OAuth, c.oauth);
    // A recognised page accepts the dialog and any other page rejects it, so result() follows
    // SignedIn in every row.
    EXPECT_EQ(form.result(), c.signedIn ? QDialog::Accepted : QDialog::Rejected);
    // An empty title leaves the caption alone.
    EXPECT_EQ(form.windowTitle().toStdString(), *c.title ? c.title : "Authentication");
  }
  SetOAuthBrowserFactory(nullptr);
}

TEST(OAuthLoginForm, OpensItsPageOnceAndRefusesToBeClosedByThePage) {
  SetOAuthBrowserFactory([](QWidget* Parent) { return std::make_unique<CountingBrowser>(Parent); });
  TOAuthLoginForm form;
  form.OAuthURL = "https://sign-in.example/authorize?token=t";
  form.show();
  // Activation is run twice to show that only the first one navigates: Pages ends with the single
  // address.
  form.FormActivate();
  form.FormActivate();
  QApplication::processEvents();
  EXPECT_EQ(CountingBrowser::Pages, std::vector<QString>{"https://sign-in.example/authorize?token=t"});
  // The width is always 720; the height is 740 on a screen taller than 600 pixels and 580
  // otherwise.
  EXPECT_EQ(form.size(), QSize(720, form.screen()->size().height() > 600 ? 740 : 580));
  // A page script asking to close the window is ignored, so the form stays visible.
  form.wbOAuth()->OnWindowClosing();
  EXPECT_TRUE(form.isVisible());
  form.wbOAuth()->OnStatusTextChange("https://sign-in.example/help");
  EXPECT_EQ(form.sbStatus->currentMessage(), "https://sign-in.example/help");
  SetOAuthBrowserFactory(nullptr);
}

// Both sign-in windows come up above the others and then take their place among them,
// staying visible.
TEST(OAuthLoginForm, SignInWindowsStayOnTopOnlyUntilShown) {
  SetOAuthBrowserFactory([](QWidget* Parent) { return std::make_unique<SilentBrowser>(Parent); });
  TOAuthLoginForm browser;
  TSignInForm signIn;
  for (QDialog* form : std::initializer_list<QDialog*>{&browser, &signIn}) {
    SCOPED_TRACE(form->objectName().toStdString());
    // The on-top hint is set when the form is built and reaches the native window on show; after
    // one round of events it is gone from both the widget flags and the window handle, while the
    // form stays visible.
    EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    form->show();
    // windowHandle exists only once the widget has been shown, so the loop stops here instead of
    // using a null handle.
    ASSERT_TRUE(form->windowHandle());
    EXPECT_TRUE(form->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint)) << "shown on top";
    QApplication::processEvents();
    EXPECT_FALSE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(form->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form->isVisible());
    form->hide();
  }
  SetOAuthBrowserFactory(nullptr);
}
