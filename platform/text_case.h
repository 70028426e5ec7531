// Names the platform compares without regard to case (message and window class names,
// registry keys and values, atoms, executable names) go through one folding, so that
// they all agree on which names are the same.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The full Unicode case folding of UTF-8 text ("Straße" and "STRASSE" fold alike).
std::string fold_case(std::string_view text);

// Whether a and b are the same text without regard to case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace platform
