// For fixtures whose tests share one process: each test starts from an empty settings
// hive of the user, so that what one test stored is never another's starting point.
#pragma once

#include "platform/registry.h"

#include <filesystem>
#include <string>

namespace platform_test {

// Removes the user's hive with SQLite's side files. No Registry object may be open.
inline void ClearUserHive() {
  const std::string hive = platform::Registry::hive_file(platform::Registry::CurrentUser);
  std::error_code ec;
  for (const char* side : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(hive + side, ec);
}

}  // namespace platform_test
