// The browser of the browser sign-in on Qt WebEngine, built as a module of its own
// (Velmo.WebBrowser.so) that the programs load only when the window opens: Qt WebEngine
// costs a program about 28 MiB of memory as soon as it is linked in.
#include "client/ui/oauth_login_form.h"

#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

// A page that keeps its script messages and errors to itself (no console noise, no
// dialogs).
class TQuietPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                const QString&) override {}
};

class TWebEngineBrowser : public TOAuthBrowser {
 public:
  explicit TWebEngineBrowser(QWidget* Parent)
      : FProfile(new QWebEngineProfile), FView(new QWebEngineView(Parent)) {
    // Off the record: the sign-in leaves no cookies or cache on disk.
    FPage = new TQuietPage(FProfile, FView);
    FView->setPage(FPage);
    QObject::connect(FPage, &QWebEnginePage::loadStarted, FView, [this] { FBusy = true; });
    QObject::connect(FPage, &QWebEnginePage::loadFinished, FView, [this](bool) {
      FBusy = false;
      const QString title = FPage->title();
      // The body's HTML comes back from the page's script world later, perhaps after this
      // object is gone (the page then answers pending scripts with nothing).
      FPage->runJavaScript("document.body ? document.body.innerHTML : ''",
                           [this, title, alive = FAlive](const QVariant& Body) {
                             if (*alive && OnDocumentComplete)
                               OnDocumentComplete(title, Body.toString());
                           });
    });
    QObject::connect(FPage, &QWebEnginePage::linkHovered, FView, [this](const QString& Url) {
      if (OnStatusTextChange) OnStatusTextChange(Url);
    });
    QObject::connect(FPage, &QWebEnginePage::windowCloseRequested, FView, [this] {
      if (OnWindowClosing) OnWindowClosing();
    });
  }

  ~TWebEngineBrowser() override {
    *FAlive = false;
    delete FView;     // with its page, which must go before its profile
    delete FProfile;
  }

  QWidget* Widget() override { return FView; }
  void Navigate(const QString& URL) override {
    FBusy = true;
    FView->load(QUrl(URL));
  }
  bool Busy() const override { return FBusy; }

 private:
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  QWebEngineProfile* FProfile;  // owned here, freed after the view
  QWebEngineView* FView;        // owned here (also a child of the form)
  TQuietPage* FPage;            // owned by the view
  bool FBusy = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) TOAuthBrowser* VelmoCreateWebBrowser(QWidget* Parent) {
  return new TWebEngineBrowser(Parent);
}
