// The active window's process read from a real X server (Xvfb), where the test plays the
// window manager: it names the active window on the root and the pid on that window.
#include "platform/foreground_window.h"

#include "platform/tests/process_test_support.h"

#include <xcb/xcb.h>

#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

TEST(ForegroundWindow, NoDisplayNoProcess) {
  unsetenv("DISPLAY");
  EXPECT_EQ(platform::foreground_process_id(), 0);
  setenv("DISPLAY", ":9999", 1);  // nobody there
  EXPECT_EQ(platform::foreground_process_id(), 0);
}

TEST(ForegroundWindow, ReadsThePidOfTheActiveWindow) {
  process_test::VirtualDisplay xvfb("640x480x24");
  if (!xvfb.installed()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  const std::string display = xvfb.display();
  setenv("DISPLAY", display.c_str(), 1);

  // A fresh server may refuse the very first clients for a moment.
  xcb_connection_t* c = nullptr;
  for (int i = 0; i < 100; ++i) {
    c = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(c)) break;
    xcb_disconnect(c);
    c = nullptr;
    usleep(20000);
  }
  ASSERT_TRUE(c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  const uint32_t pid = 4242;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, Atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, Atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                      &w);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: all is applied
  EXPECT_EQ(platform::foreground_process_id(), 4242);
  const uint32_t none = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, Atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                      &none);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_EQ(platform::foreground_process_id(), 0) << "no active window";
  xcb_disconnect(c);
  xvfb.stop();
}

}  // namespace
