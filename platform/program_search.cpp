/*
 * Finds a program file in the folders of a PATH-style list, or in PATH itself with a fixed
 * fallback if it is unset.
 */
#include "program_search.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string program_search_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::string find_program(std::string_view name, std::string_view search_path) {
  // A name holding "/" or being "." or ".." is not one plain file name, so nothing is searched.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    // Empty and relative folders are skipped, so the current folder never supplies a program.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    // Appends "/" only if missing, so "/usr/bin/" and "/usr/bin" give the same path.
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    // Must be a regular file and pass access(X_OK); a directory with the execute bit does not
    // count.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

}  // namespace platform
