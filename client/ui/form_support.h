// Small pieces the shared forms have in common: text conversion, the branded icon, the
// application's title, opening outside addresses, a clickable picture and a link label.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>

#include <functional>
#include <string>

namespace client_ui {

inline QString q(const std::string& Text) { return QString::fromStdString(Text); }
inline std::string s(const QString& Text) { return Text.toStdString(); }

// "Velmo.Default.ico" of the data folder (the installation's icon) at Size pixels, else
// the application's icon; a null pixmap when there is neither.
QPixmap BrandIcon(int Size);

// The application's title (its display name), used in captions and message boxes.
QString ApplicationTitle();

// Opens an outside address with the desktop's handler: only http, https and mailto
// addresses; anything else is refused (false).
bool OpenWebAddress(const std::string& Address);
// True for an http or https address with a host.
bool IsWebAddress(const std::string& Address);

// A picture that runs OnClick when it is clicked (hand cursor).
class TClickImage : public QLabel {
 public:
  explicit TClickImage(QWidget* Parent = nullptr);
  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* Event) override;
};

// A label showing one link; a click runs OnClick with the link's address (the address
// itself is never opened by Qt). The caption is escaped, so outside texts stay text.
class TLinkLabel : public QLabel {
 public:
  explicit TLinkLabel(QWidget* Parent = nullptr);
  // Caption: the visible text; Address: what OnClick receives.
  void SetLink(const QString& Caption, const QString& Address);
  // Text before and after the link (both escaped).
  void SetLink(const QString& Before, const QString& Caption, const QString& Address);
  QString Address() const { return FAddress; }
  std::function<void(const QString& Address)> OnClick;
  // Runs OnClick as a click on the link would (tests and keyboard use).
  void Click();

 private:
  QString FAddress;
};

}  // namespace client_ui

class QDialog;
namespace client_ui {
// Takes the window manager's stay-on-top hint away from Window once it is shown (queued,
// so that it appears above the others first), without hiding it: for windows that stay
// on top until shown.
void StopStayingOnTop(QWidget* Window);
// When Dialog runs as work carried to the GUI thread for a waiting caller
// (platform/main_thread.h), closes it (reject) once that caller has given up waiting.
// Call on the GUI thread, inside the carried work, before the dialog runs.
void CloseWhenCallerGivesUp(QDialog* Dialog);
}  // namespace client_ui
