// Passing notifications without a tray: the desktop's notification service
// (org.freedesktop.Notifications on the session bus) where there is one, else a line on
// standard error. The tray's balloons fall back to this (prompts_qt.h).
#pragma once

#include "prompts.h"

#include <string>

namespace platform {

// Whether the desktop's notification service is on the session bus.
bool desktop_notifications_available();

// Shows the notification through the service without waiting for it; without a service,
// writes "<title>: <text>" (line breaks as blanks) to standard error. True when the
// service took it.
bool show_desktop_notification(const std::string& title, const std::string& text, BalloonKind kind);

}  // namespace platform
