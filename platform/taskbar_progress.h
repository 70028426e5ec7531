// Progress shown on a window's taskbar button.
//
// Linux desktops have no common taskbar-button progress, so the process-wide
// implementation does nothing until a program installs one of its own; tests install a
// recorder. Code that shows progress asks for a button for its window and talks to it:
//
//   std::unique_ptr<platform::TaskbarButton> tb = platform::taskbar()->button_for(window_id);
//   tb->set_state(platform::TaskbarState::Indeterminate);
//   tb->set_value(40, 100);
//
// Calls come from the main thread.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

enum class TaskbarState { None, Indeterminate, Normal, Error, Paused };

// The taskbar button of one window.
class TaskbarButton {
 public:
  virtual ~TaskbarButton() = default;
  virtual void set_state(TaskbarState state) = 0;
  // The filled part: value of maximum.
  virtual void set_value(std::int64_t value, std::int64_t maximum) = 0;
};

class Taskbar {
 public:
  virtual ~Taskbar() = default;
  // The button of the window (its native id, 0 for none); never null.
  virtual std::unique_ptr<TaskbarButton> button_for(std::uintptr_t window) = 0;
};

// The process-wide taskbar: a no-op one until set_taskbar installs another.
std::shared_ptr<Taskbar> taskbar();
// Installs the process-wide taskbar (nullptr restores the no-op one).
void set_taskbar(std::shared_ptr<Taskbar> t);

}  // namespace platform
