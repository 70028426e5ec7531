// Programs without a display: with no X server and no Wayland compositor to reach, the
// suite's programs still run, on Qt's offscreen platform (no windows on screen, no tray;
// notices go to the log or standard error).
#pragma once

namespace platform {

// Chooses the offscreen platform (QT_QPA_PLATFORM=offscreen) when neither DISPLAY nor
// WAYLAND_DISPLAY is set and QT_QPA_PLATFORM does not already name a platform. Call
// before the Qt application object is made.
void use_offscreen_without_display();

}  // namespace platform
