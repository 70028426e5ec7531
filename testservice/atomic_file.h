// Writing the service's data files so that a crash never leaves half a file behind.
#pragma once

#include <filesystem>
#include <string_view>

namespace testservice {

// Writes bytes to a temporary file beside path, flushes it to disk and renames it over
// path. mode is applied to the new file. Throws std::runtime_error on failure. Without
// durable the flush is left out: the file still survives the process being killed at any
// moment (the kernel holds what was written), only not the machine stopping.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           unsigned mode = 0600, bool durable = true);

}  // namespace testservice
