// SIGTERM and SIGHUP as an orderly end of a program (in place of the session-end and
// close messages a desktop sends a program it wants gone).
//
// The signal handler only writes the signal number into a pipe; the program's handler runs
// later on the main thread, from the Qt event loop, where it may close windows, unmount
// and quit as on "Exit".
#pragma once

#include <functional>

namespace platform {

// Installs handler for SIGTERM and SIGHUP (replacing an earlier one). Needs the Qt
// application object; call on the main thread. False when the pipe or the signal
// handlers cannot be set up (the signals then keep their default action).
bool on_termination_signal(std::function<void(int signal)> handler);

}  // namespace platform
