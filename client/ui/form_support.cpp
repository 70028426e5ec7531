/*
 * Holds helpers shared by the forms: icon and title lookup, address checks that guard ShellOpen,
 * two clickable labels that pass clicks to std::function callbacks, and two window helpers that
 * work through the GUI event loop. The link label never lets Qt open a URL; the address stays in
 * FAddress and reaches only OnClick.
 */
#include "client/ui/form_support.h"

#include "client/qxutils_extras.h"
#include "client/tarvik_api_session.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QUrl>

namespace client_ui {

QPixmap BrandIcon(int Size) {
  // The file name is appended directly to DataFolder, so that path must end with its separator.
  const QString file = q(SessionSnapshot().DataFolder) + "Velmo.Default.ico";
  if (QFileInfo::exists(file)) {
    const QIcon icon(file);
    if (!icon.isNull()) {
      QPixmap p = icon.pixmap(Size, Size);
      // Any failed step (no file, a null icon or a null pixmap) falls back to the application's
      // icon.
      if (!p.isNull()) return p;
    }
  }
  const QIcon app = QApplication::windowIcon();
  return app.isNull() ? QPixmap() : app.pixmap(Size, Size);
}

QString ApplicationTitle() {
  const QString name = QGuiApplication::applicationDisplayName();
  return name.isEmpty() ? QCoreApplication::applicationName() : name;
}

bool IsWebAddress(const std::string& Address) {
  const QUrl url(q(Address), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

bool OpenWebAddress(const std::string& Address) {
  const QUrl url(q(Address), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid()) return false;
  // mailto is allowed without a host check; every other non-web scheme is refused before
  // ShellOpen.
  if (scheme == "mailto" || IsWebAddress(Address)) return ShellOpen(Address);
  return false;
}

TClickImage::TClickImage(QWidget* Parent) : QLabel(Parent) {
  setCursor(Qt::PointingHandCursor);
}

void TClickImage::mouseReleaseEvent(QMouseEvent* Event) {
  QLabel::mouseReleaseEvent(Event);
  // The release must land inside the label, so pressing and then dragging away does not click.
  if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint()) && OnClick)
    OnClick();
}

TLinkLabel::TLinkLabel(QWidget* Parent) : QLabel(Parent) {
  setTextFormat(Qt::RichText);
  setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  setOpenExternalLinks(false);
  // The link target is always the fixed marker, so its text is ignored and the stored address is
  // used instead.
  connect(this, &QLabel::linkActivated, this, [this](const QString&) { Click(); });
}

void TLinkLabel::SetLink(const QString& Caption, const QString& Address) {
  SetLink(QString(), Caption, Address);
}

void TLinkLabel::SetLink(const QString& Before, const QString& Caption, const QString& Address) {
  FAddress = Address;
  // The anchor's target is a fixed marker: the address travels in FAddress, so nothing in
  // it can change the markup.
  setText(Before.toHtmlEscaped() + "<a href=\"link\">" + Caption.toHtmlEscaped() + "</a>");
}

void TLinkLabel::Click() {
  if (OnClick) OnClick(FAddress);
}

}  // namespace client_ui

#include "platform/main_thread.h"

#include <QDialog>
#include <QTimer>
#include <QWindow>

namespace client_ui {

void StopStayingOnTop(QWidget* Window) {
  // Queued with Window as the context, so it runs after the show has finished and is dropped if
  // the window is destroyed first.
  QTimer::singleShot(0, Window, [Window] {
    // setWindowFlags would hide the window: the widget's own record and the native
    // window's hint are changed each by itself.
    Window->overrideWindowFlags(Window->windowFlags() & ~Qt::WindowStaysOnTopHint);
    if (QWindow* native = Window->windowHandle()) native->setFlag(Qt::WindowStaysOnTopHint, false);
  });
}

void CloseWhenCallerGivesUp(QDialog* Dialog) {
  auto abandoned = platform::main_thread_call_abandoned();
  // A null flag means the code is not running as carried work, so nothing is polled.
  if (!abandoned) return;
  // The timer is a child of Dialog and goes away with it.
  auto* timer = new QTimer(Dialog);
  QObject::connect(timer, &QTimer::timeout, Dialog, [Dialog, abandoned] {
    // Checked every 200 ms through the shared flag the waiting side sets.
    if (*abandoned && Dialog->isVisible()) Dialog->reject();
  });
  timer->start(200);
}

}  // namespace client_ui
