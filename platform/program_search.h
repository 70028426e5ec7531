// Finding a program by its file name, the one rule for the whole platform layer.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The folders programs are looked for in: $PATH, or "/usr/local/bin:/usr/bin:/bin" when
// it is unset.
std::string program_search_path();

// The first executable file called name in the ":"-separated folders of search_path.
// Relative folders (also the empty one, which stands for the current folder) are
// skipped: the current folder never supplies a program. Empty when none is found or
// name is not one plain file name.
std::string find_program(std::string_view name, std::string_view search_path = program_search_path());

}  // namespace platform
