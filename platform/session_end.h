// Power and session end: the end of a program's session (SIGTERM and SIGHUP, in place of
// the desktop's end-of-session and close messages), the start of a shutdown (logind's
// PrepareForShutdown(true)) and the resume after a suspend (logind's
// PrepareForSleep(false) on the system bus, in place of the power broadcast).
//
// The signal handler only writes the signal number into a pipe; the program's handler
// runs later on the main thread, from the Qt event loop, where it may close windows,
// unmount and quit as on "Exit".
#pragma once

#include <QObject>

#include <functional>

namespace platform {

// Installs handler for SIGTERM and SIGHUP (replacing an earlier one). Needs the Qt
// application object; call on the main thread. False when the pipe or the signal
// handlers cannot be set up (the signals then keep their default action).
bool on_termination_signal(std::function<void(int signal)> handler);

// on_termination_signal with a handler that quits the Qt application's event loop, so
// that the program's windows are destroyed and save their state as at a normal end.
bool quit_on_termination_signals();

// Calls on_resume on the main thread each time the computer wakes from a suspend, and
// on_suspend (when given) as it is about to sleep. Without a system bus (or logind)
// nothing is ever called; available() tells.
class ResumeWatcher : public QObject {
  Q_OBJECT

 public:
  explicit ResumeWatcher(std::function<void()> on_resume, QObject* parent = nullptr,
                         std::function<void()> on_suspend = {});
  bool available() const { return available_; }

 private slots:
  void prepare_for_sleep(bool sleeping);

 private:
  std::function<void()> on_resume_;
  std::function<void()> on_suspend_;
  bool available_ = false;
};

// Calls on_shutdown on the main thread when the computer starts to shut down or reboot
// (logind's PrepareForShutdown(true)), before the session's programs get their
// termination signal. Without a system bus nothing is ever called; available() tells.
class ShutdownWatcher : public QObject {
  Q_OBJECT

 public:
  explicit ShutdownWatcher(std::function<void()> on_shutdown, QObject* parent = nullptr);
  bool available() const { return available_; }

 private slots:
  void prepare_for_shutdown(bool starting);

 private:
  std::function<void()> on_shutdown_;
  bool available_ = false;
};

}  // namespace platform
