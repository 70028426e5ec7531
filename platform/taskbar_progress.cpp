/*
 * Holds the process-wide Taskbar behind a mutex and creates a no-op one on demand whose buttons
 * ignore every call, so taskbar() never returns null.
 */
#include "taskbar_progress.h"

#include <mutex>

namespace platform {
namespace {

class QuietButton : public TaskbarButton {
 public:
  void set_state(TaskbarState) override {}
  void set_value(std::int64_t, std::int64_t) override {}
};

class QuietTaskbar : public Taskbar {
 public:
  std::unique_ptr<TaskbarButton> button_for(std::uintptr_t) override {
    return std::make_unique<QuietButton>();
  }
};

std::mutex g_mutex;  // guards g_taskbar; taken alone
std::shared_ptr<Taskbar> g_taskbar;

}  // namespace

std::shared_ptr<Taskbar> taskbar() {
  std::lock_guard lock(g_mutex);
  // This also covers set_taskbar(nullptr): the next call here makes a fresh no-op taskbar.
  if (!g_taskbar) g_taskbar = std::make_shared<QuietTaskbar>();
  return g_taskbar;
}

void set_taskbar(std::shared_ptr<Taskbar> t) {
  std::lock_guard lock(g_mutex);
  g_taskbar = std::move(t);
}

}  // namespace platform
