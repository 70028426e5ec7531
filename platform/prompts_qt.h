// The Qt Widgets implementation of Prompts (library velmo_platform_widgets).
//
// QtPrompts itself must be called on the main thread; make_qt_prompts() wraps it in a
// MainThreadPrompts so that any thread may call it, which is what programs install:
//
//   platform::set_prompts(platform::make_qt_prompts(tray_icon));
//
// Texts are shown as plain text (never interpreted as rich text: they may come from the
// server), with "\r\n" and "\r" taken as line breaks. A dialog still open when its
// caller's wait times out closes itself. Dialog controls carry object names for tests:
// "text", "user", "password", "remember".
#pragma once

#include "prompts.h"

#include <QPointer>
#include <QSystemTrayIcon>

namespace platform {

class QtPrompts : public Prompts {
 public:
  // Balloons go to tray (when given and visible in a running tray); otherwise to the
  // desktop's notification service or standard error (desktop_notifications.h).
  explicit QtPrompts(QSystemTrayIcon* tray = nullptr);

  MessageResult message_box(const std::string& title, const std::string& text,
                            MessageButtons buttons, MessageIcon icon) override;
  std::optional<Credentials> ask_credentials(const std::string& title, const std::string& text,
                                             const std::string& user,
                                             const std::string& password, bool offer_remember,
                                             bool remember) override;
  std::optional<std::string> ask_password(const std::string& title,
                                          const std::string& text) override;
  void balloon(const std::string& title, const std::string& text, BalloonKind kind) override;

 private:
  QPointer<QSystemTrayIcon> tray_;
};

// QtPrompts carried to the main thread with the given time-out.
std::shared_ptr<Prompts> make_qt_prompts(QSystemTrayIcon* tray = nullptr,
                                         std::chrono::milliseconds timeout = kDefaultPromptTimeout);

}  // namespace platform
