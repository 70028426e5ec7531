// The process that owns the desktop's active window.
#pragma once

#include <sys/types.h>

namespace platform {

// The pid of the active window's process on an X server (the root window's
// _NET_ACTIVE_WINDOW and that window's _NET_WM_PID), read from the display named by
// DISPLAY; 0 without a display, on Wayland, or when the window manager or the window does
// not say.
pid_t foreground_process_id();

}  // namespace platform
