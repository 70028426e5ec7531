// Program messages: registered messages, broadcasts and copy-data between the windows of
// the user's programs.
//
// Every program that creates a Window listens on one Unix socket in
// folders::runtime_dir()/msg (mode 0700), named "<pid>-<start time>.sock"; the windows of
// a program are entries in one table, so creating and destroying a Window is cheap. A
// connection from a process of another user is refused and logged (SO_PEERCRED), and a
// sender checks the receiver the same way; sockets left by dead programs are removed and
// never connected to. The wire format is in message_wire.h.
//
// A window belongs to the thread that created it: its handlers run on that thread, only
// when that thread processes messages. On the main thread of a Qt application that is the
// event loop (and every wait below); any other thread calls process_thread_messages().
// Messages for a window whose thread never processes messages wait and are lost with it.
// A thread waiting in send_copy_data() keeps handling the messages sent to its own
// windows, so two programs sending to each other at once both get their answers.
//
// Handles name a window in any program of the user: the program's pid in the high 32 bits,
// a number unique in that program in the low 32 bits; 0 is no window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::messages {

using WindowHandle = std::uint64_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// The number of a message name in this process, the same for every call with the same
// name (compared without regard to case), from 0xC000 upwards. Names are at most 255 bytes;
// 0 for an empty or too long name. Only the name travels between programs.
unsigned register_message(std::string_view name);
// The name registered as message, or empty.
std::string message_name(unsigned message);

// A copy-data message as the receiving window sees it. dw_data is a plain number as sent,
// or, when the sender passed a registered message number, this process's number of the
// same name. The bytes belong to the call.
struct CopyData {
  WParam wparam = 0;
  std::uintptr_t dw_data = 0;
  std::string bytes;
};

// A window that hears broadcasts, notifications, copy-data and close requests. Not
// copyable or movable; create and destroy it on its owning thread. Set the handlers right
// after creation, on the owning thread.
class Window {
 public:
  explicit Window(std::string class_name = {});
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowHandle handle() const { return handle_; }
  const std::string& class_name() const { return class_name_; }

  // A registered message (broadcast or notify) with its parameters; its result is not
  // returned to anyone.
  void on_message(std::function<void(unsigned message, WParam, LParam)> handler);
  // A copy-data message; the result goes back to the synchronous sender (0 without a
  // handler).
  void on_copy_data(std::function<LResult(const CopyData&)> handler);
  // A close request (post_close); without a handler nothing happens.
  void on_close(std::function<void()> handler);

  struct Handlers;

 private:
  std::string class_name_;
  WindowHandle handle_ = 0;
  std::shared_ptr<Handlers> handlers_;
};

// Sends a registered message to every window of every program of the user without
// waiting for them (as to all top-level windows). Windows of the calling thread are
// handled before the call returns; those of other threads and programs when their thread
// processes messages. A program that cannot take the message at once (its connection
// queue full: hung) misses it, which is logged. False when message is not registered.
bool broadcast(unsigned message, WParam wparam, LParam lparam);
bool broadcast(std::string_view name, WParam wparam, LParam lparam);

// Sends a registered message to one window without waiting. False when the window is
// not reachable.
bool notify(WindowHandle window, unsigned message, WParam wparam, LParam lparam);

// The first window of class_name (compared without regard to case): the windows of the
// longest-running program first, in the order they were made. Own windows count.
// 0 when there is none. A program that does not answer within timeout is skipped; each
// program is given timeout of its own, so the call may take longer when several hang.
WindowHandle find_window(std::string_view class_name,
                         std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Sends copy-data to window and waits for its answer for at most timeout, handling the
// messages sent to the calling thread's own windows meanwhile. dw_data is a plain
// number or a registered message number (it then travels as its name). A window of the
// calling thread is called directly. nullopt when the window does not exist, its program
// is gone, or no answer came in time.
std::optional<LResult> send_copy_data(WindowHandle window, WParam wparam, std::uintptr_t dw_data,
                                      std::string_view bytes, std::chrono::milliseconds timeout);

// Asks window to close, without waiting (as a posted close message): its on_close runs
// when its thread next processes messages, never inside another thread's send wait.
bool post_close(WindowHandle window);

// The pid of the program that owns window.
inline pid_t window_process(WindowHandle window) { return static_cast<pid_t>(window >> 32); }

// Handles the messages waiting for the calling thread's windows; when there are none,
// waits up to timeout for the first to arrive. Returns how many were handled. Worker
// threads that own windows call this in their waits; the main thread's event loop does it
// by itself once a QCoreApplication exists.
int process_thread_messages(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Path of this program's socket, listening from now on when no Window did so yet; empty
// when listening failed (no private runtime folder).
std::string socket_path();

}  // namespace platform::messages
