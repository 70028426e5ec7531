// The offscreen fallback of the programs: chosen only when nothing names a display or a
// platform.
#include "platform/headless.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

void set_or_unset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

std::optional<std::string> value_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Restores the three variables the test changes.
class Headless : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : saved_) set_or_unset(name, value ? value->c_str() : nullptr);
  }

 private:
  std::pair<const char*, std::optional<std::string>> saved_[3] = {
      {"QT_QPA_PLATFORM", value_of("QT_QPA_PLATFORM")},
      {"DISPLAY", value_of("DISPLAY")},
      {"WAYLAND_DISPLAY", value_of("WAYLAND_DISPLAY")}};
};

TEST_F(Headless, OffscreenOnlyWhenNoDisplayAndNoPlatformIsNamed) {
  struct Case {
    const char* platform;
    const char* display;
    const char* wayland;
    const char* expected;  // QT_QPA_PLATFORM afterwards (nullptr: still unset)
  } cases[] = {
      {nullptr, nullptr, nullptr, "offscreen"},
      {nullptr, ":0", nullptr, nullptr},
      {nullptr, nullptr, "wayland-0", nullptr},
      {nullptr, ":0", "wayland-0", nullptr},
      {"xcb", nullptr, nullptr, "xcb"},
      {"minimal", ":0", nullptr, "minimal"},
  };
  for (const Case& c : cases) {
    set_or_unset("QT_QPA_PLATFORM", c.platform);
    set_or_unset("DISPLAY", c.display);
    set_or_unset("WAYLAND_DISPLAY", c.wayland);
    platform::use_offscreen_without_display();
    const std::string label = std::string("platform ") + (c.platform ? c.platform : "-") + ", display " +
                              (c.display ? c.display : "-") + ", wayland " + (c.wayland ? c.wayland : "-");
    EXPECT_EQ(value_of("QT_QPA_PLATFORM"), c.expected ? std::optional<std::string>(c.expected) : std::nullopt)
        << label;
  }
}

}  // namespace
