/*
 * Reads the /proc exe link of a process and strips the kernel's " (deleted)" suffix.
 */
#include "executable_path.h"

#include <filesystem>
#include <string_view>

namespace platform {

std::string executable_path(pid_t pid) {
  const std::string link = pid == 0 ? std::string("/proc/self/exe") : "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec).string();
  if (ec) return {};
  constexpr std::string_view deleted = " (deleted)";
  // Only a longer target is cut, so a path that is just the suffix stays as it is.
  if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

}  // namespace platform
