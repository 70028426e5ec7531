/*
 * Turns SIGTERM and SIGHUP into calls on the Qt main thread through a self-pipe, and relays
 * logind's sleep and shutdown signals from the system bus to callbacks. The signal handler only
 * writes one byte per signal into the pipe. A QSocketNotifier on the read end wakes the event
 * loop, which drains the bytes and calls the stored handler once for each. Each watcher connects
 * to logind in its constructor and records whether that succeeded.
 */
#include "platform/session_end.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

int g_pipe[2] = {-1, -1};  // written by the signal handler, read on the main thread
std::function<void(int)> g_handler;  // main thread only
// Parented to the application object, and set up only once. It being non-null means the pipe and
// the signal actions are already in place.
QSocketNotifier* g_notifier = nullptr;

void write_signal(int signal) {
  // write may change errno, so it is restored to leave the interrupted code's errno as it was. If
  // the nonblocking pipe is full, the write fails and that byte is lost.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool on_termination_signal(std::function<void(int signal)> handler) {
  if (!QCoreApplication::instance()) return false;
  g_handler = std::move(handler);
  // A later call only swaps the handler; the pipe, the notifier and the sigactions from the first
  // call stay in place.
  if (g_notifier) return true;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(g_notifier, &QSocketNotifier::activated, [] {
    unsigned char byte = 0;
    // Reads until the nonblocking pipe is empty, so signals that arrived close together are each
    // delivered.
    while (::read(g_pipe[0], &byte, 1) == 1)
      if (g_handler) g_handler(byte);
  });
  struct sigaction action {};
  action.sa_handler = write_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes system calls that the signal interrupts resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGHUP, &action, nullptr) == 0;
}

bool quit_on_termination_signals() {
  return on_termination_signal([](int) { QCoreApplication::quit(); });
}

ResumeWatcher::ResumeWatcher(std::function<void()> on_resume, QObject* parent,
                             std::function<void()> on_suspend)
    : QObject(parent), on_resume_(std::move(on_resume)), on_suspend_(std::move(on_suspend)) {
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  available_ = bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", this, SLOT(prepare_for_sleep(bool)));
}

// logind sends true just before suspending and false after waking.
void ResumeWatcher::prepare_for_sleep(bool sleeping) {
  if (sleeping) {
    if (on_suspend_) on_suspend_();
  } else if (on_resume_) {
    on_resume_();
  }
}

ShutdownWatcher::ShutdownWatcher(std::function<void()> on_shutdown, QObject* parent)
    : QObject(parent), on_shutdown_(std::move(on_shutdown)) {
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  available_ = bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForShutdown", this, SLOT(prepare_for_shutdown(bool)));
}

void ShutdownWatcher::prepare_for_shutdown(bool starting) {
  if (starting && on_shutdown_) on_shutdown_();
}

}  // namespace platform
