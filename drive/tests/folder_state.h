// What a folder holds, for tests that a folder was left as it was.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace drive_test {

// Each entry below Folder, and Folder itself, with its modification and change times and,
// for a file, its bytes: a file made and removed again changes its folder's times.
inline std::map<std::string, std::string> FolderState(const std::string& Folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> state;
  auto times = [](const fs::path& Path) {
    struct stat st {};
    if (::lstat(Path.c_str(), &st) != 0) return std::string("<gone>");
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  };
  state["."] = times(Folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = fs::relative(it->path(), Folder).string();
    state[name] = times(it->path());
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      state[name] += " " + bytes.str();
    }
  }
  return state;
}

}  // namespace drive_test
