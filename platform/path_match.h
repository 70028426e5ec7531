// The shell's wildcard matching of file names (in place of PathMatchSpec).
#pragma once

#include <string_view>

namespace platform {

// Whether name matches spec: one or more patterns separated by ";" (blanks around each
// pattern ignored), each with "*" (any run, also empty) and "?" (one character); letters
// compared without regard to case, beyond ASCII too. "*.*" also matches a name without a
// dot, as the shell's matching does. An empty spec matches nothing.
bool path_match_spec(std::string_view name, std::string_view spec);

}  // namespace platform
