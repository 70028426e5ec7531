// Helpers of the dialog tests: acting on a window once it shows (from the event loop of
// whatever modal wait is running), and waiting for a condition while events run.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

namespace ui_test {

// The first visible top-level window of type T, or nullptr.
template <class T>
T* VisibleWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* t = dynamic_cast<T*>(w); t && t->isVisible()) return t;
  return nullptr;
}

// Runs Act on the first visible window of type T, polling from the event loop (also a
// nested one) until it shows. Gives up after Patience.
template <class T>
void WhenShown(std::function<void(T&)> Act,
               std::chrono::milliseconds Patience = std::chrono::seconds(30)) {
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [Act, poll, clock, Patience] {
    if (T* w = VisibleWindow<T>()) {
      Act(*w);
      return;
    }
    if (clock->elapsed() < Patience.count()) QTimer::singleShot(10, *poll);
  };
  QTimer::singleShot(0, *poll);
}

// Processes events until Condition holds (true) or Timeout passes (false).
inline bool Eventually(const std::function<bool()>& Condition,
                       std::chrono::milliseconds Timeout = std::chrono::seconds(30)) {
  QElapsedTimer clock;
  clock.start();
  while (!Condition()) {
    if (clock.elapsed() > Timeout.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace ui_test
