// Power and session end: the end of a program's session (SIGTERM, SIGHUP, in place of the
// desktop's end-of-session message) and the resume after a suspend (logind's
// PrepareForSleep(false) on the system bus, in place of the power broadcast).
#pragma once

#include <QObject>

#include <functional>

namespace platform {

// From now on SIGTERM and SIGHUP quit the Qt application's event loop in order (the
// program's windows are destroyed and save their state as at a normal end). Call on the
// main thread once an application object exists; later calls do nothing.
void quit_on_termination_signals();

// Calls on_resume on the main thread each time the computer wakes from a suspend. Without
// a system bus (or logind) nothing is ever called; available() tells.
class ResumeWatcher : public QObject {
  Q_OBJECT

 public:
  explicit ResumeWatcher(std::function<void()> on_resume, QObject* parent = nullptr);
  bool available() const { return available_; }

 private slots:
  void prepare_for_sleep(bool sleeping);

 private:
  std::function<void()> on_resume_;
  bool available_ = false;
};

}  // namespace platform
