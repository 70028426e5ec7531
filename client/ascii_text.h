// Case and blank handling of the client's ASCII keywords (schemes, program names, the
// server's words): only A-Z change case and only bytes up to the blank count as blanks,
// so UTF-8 text passes through untouched.
#pragma once

#include <string>
#include <string_view>

namespace ascii {

// Text with A-Z in lower case.
std::string lower(std::string Text);

// Text without the bytes up to and including ' ' (blanks and controls) at both ends.
std::string trim(std::string_view Text);

// Text without spaces, tabs, CRs and LFs at both ends (other controls stay).
std::string trim_blanks(std::string_view Text);

// Whether Text begins with Prefix, A-Z matched without regard to case.
bool starts_with_ci(std::string_view Text, std::string_view Prefix);

}  // namespace ascii
