// This program's window table and the Window class.
#include "message_internals.h"

#include "processes.h"
#include "text_case.h"

#include <random>

namespace platform::messages {
namespace internal {

Table& table() {
  static auto* t = [] {
    auto* t = new Table;  // never freed: the listening thread may use it during exit
    // A random start keeps a handle of an ended program from naming a window of a new
    // program that got the same pid.
    t->next_serial = std::random_device{}() | 1u;
    return t;
  }();
  return *t;
}

std::optional<Target> lookup(std::uint32_t serial) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.windows.find(serial);
  if (it == t.windows.end()) return std::nullopt;
  return Target{it->second.mailbox, it->second.handlers};
}

std::uint64_t own_identity() {
  static const std::uint64_t identity = processes::start_time(::getpid());
  return identity;
}

WindowHandle make_handle(std::uint32_t serial) {
  return (static_cast<std::uint64_t>(::getpid()) << 32) | serial;
}

// The first own window of a class: its handle and creation order.
std::optional<std::pair<WindowHandle, std::uint64_t>> find_local(const std::string& class_key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const Entry* best = nullptr;
  std::uint32_t best_serial = 0;
  for (const auto& [serial, e] : t.windows)
    if (e.class_key == class_key && (!best || e.order < best->order)) {
      best = &e;
      best_serial = serial;
    }
  if (!best) return std::nullopt;
  return std::make_pair(make_handle(best_serial), best->order);
}

}  // namespace internal

using namespace internal;

Window::Window(std::string class_name)
    : class_name_(std::move(class_name)), handlers_(std::make_shared<Handlers>()) {
  auto& st = thread_state();
  hook_event_loop(st);
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::uint32_t serial = t.next_serial;
    while (serial == 0 || t.windows.count(serial)) ++serial;
    t.next_serial = serial + 1;
    t.windows.emplace(serial, Entry{fold_case(class_name_), t.next_order++, st.mailbox, handlers_});
    handle_ = make_handle(serial);
  }
  listen_for_messages();  // the first window opens the program's socket
}

Window::~Window() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.windows.erase(serial_of(handle_));
}

void Window::on_message(std::function<void(unsigned, WParam, LParam)> handler) {
  handlers_->message = std::move(handler);
}
void Window::on_copy_data(std::function<LResult(const CopyData&)> handler) {
  handlers_->copy_data = std::move(handler);
}
void Window::on_close(std::function<void()> handler) { handlers_->close = std::move(handler); }

}  // namespace platform::messages
