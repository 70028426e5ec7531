/*
 * Sets the offscreen Qt platform only when no display variable and no explicit platform are set.
 */
#include "platform/headless.h"

#include <cstdlib>

namespace platform {

void use_offscreen_without_display() {
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace platform
