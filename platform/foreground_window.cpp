/*
 * Opens a fresh X connection for each call, reads the root window's _NET_ACTIVE_WINDOW and then
 * that window's _NET_WM_PID, and disconnects again; any step that yields nothing gives pid 0.
 */
#include "platform/foreground_window.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

// The first 32-bit value of a property, or 0.
uint32_t cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return 0;
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr);
  uint32_t value = 0;
  // Only a 32-bit property with at least one value is read; the request asks for one 32-bit unit.
  if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
    std::memcpy(&value, xcb_get_property_value(r), sizeof value);
  std::free(r);
  return value;
}

}  // namespace

pid_t foreground_process_id() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return 0;
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(display, &screenNumber);
  // A failed connect can still hand back a connection in an error state, which must be
  // disconnected.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return 0;
  }
  pid_t pid = 0;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The screen number parsed from DISPLAY picks the root window; a number past the last screen
  // leaves rem at 0 and pid at 0.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (it.rem) {
    const xcb_window_t active = cardinal(c, it.data->root, intern(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (active != 0) pid = static_cast<pid_t>(cardinal(c, active, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL));
  }
  xcb_disconnect(c);
  return pid;
}

}  // namespace platform
