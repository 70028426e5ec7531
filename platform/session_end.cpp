#include "platform/session_end.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

int signal_pipe[2] = {-1, -1};

void on_termination_signal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &c, 1);
}

}  // namespace

void quit_on_termination_signals() {
  auto* app = QCoreApplication::instance();
  if (!app || signal_pipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
    char buffer[16];
    while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

ResumeWatcher::ResumeWatcher(std::function<void()> on_resume, QObject* parent)
    : QObject(parent), on_resume_(std::move(on_resume)) {
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  available_ = bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", this, SLOT(prepare_for_sleep(bool)));
}

void ResumeWatcher::prepare_for_sleep(bool sleeping) {
  if (!sleeping && on_resume_) on_resume_();
}

}  // namespace platform
