/*
 * Sends a passing notification to the desktop's notification service as a Notify call on the
 * session bus, without waiting for its reply. When the service is not registered or the message
 * cannot be queued, one line goes to standard error instead.
 */
#include "desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

#include <cstdio>

namespace platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";

}  // namespace

// Asks the bus daemon, and waits for its answer, whether any connection owns the service name;
// false without a session bus connection.
bool desktop_notifications_available() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  return bus.interface()->isServiceRegistered(QString::fromLatin1(kService)).value();
}

bool show_desktop_notification(const std::string& title, const std::string& text, BalloonKind kind) {
  if (desktop_notifications_available()) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kService), QStringLiteral("/org/freedesktop/Notifications"),
        QString::fromLatin1(kService), QStringLiteral("Notify"));
    QString icon;
    if (kind == BalloonKind::Information) icon = QStringLiteral("dialog-information");
    if (kind == BalloonKind::Warning) icon = QStringLiteral("dialog-warning");
    if (kind == BalloonKind::Error) icon = QStringLiteral("dialog-error");
    QString body = QString::fromStdString(text);
    // The order matters: turning lone "\r" into "\n" first would make each "\r\n" two line breaks.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    body.replace(QChar('\r'), QChar('\n'));
    // The body is plain text: servers that read markup must not see server-given text as such.
    body = body.toHtmlEscaped();
    // Notify's arguments in order: application name, id to replace (0 for a new notification),
    // icon (empty for any other kind), summary, body, actions, hints, expiry (-1 for the server's
    // default). The title serves as both application name and summary.
    call << QString::fromStdString(title) << 0u << icon << QString::fromStdString(title) << body
         << QStringList() << QVariantMap() << -1;
    // send() only queues the call, so a rejection by the server is not seen here.
    if (QDBusConnection::sessionBus().send(call)) return true;
  }
  std::string line = title + ": " + text;
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  std::fprintf(stderr, "%s\n", line.c_str());
  return false;
}

}  // namespace platform
