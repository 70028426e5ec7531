/*
 * Checks the mount-table queries on the local machine. The home folder, and even a path under it
 * that does not exist yet, must not count as a network folder. Each path must map to the deepest
 * mount holding it, along with that mount's type and source.
 */
#include "platform/file_systems.h"
#include "platform/folders.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(FileSystems, LocalFoldersAndMountPoints) {
  const std::string home = folders::home();
  EXPECT_FALSE(file_systems::is_network_folder(home));
  EXPECT_FALSE(file_systems::is_network_folder(home + "/not/made/yet"));
  EXPECT_EQ(file_systems::mount_point_of("/"), "/");
  // /proc/self lies inside the proc mount, so the answer is /proc, the deepest mount holding it,
  // not the root mount that also prefixes it.
  EXPECT_EQ(file_systems::mount_point_of("/proc/self"), "/proc");
  EXPECT_EQ(file_systems::mount_point_of("/proc"), "/proc");
  const std::string point = file_systems::mount_point_of(home + "/not/made/yet");
  // rfind(point, 0) == 0 means the mount point is a prefix of home, for example "/" or "/home" for
  // "/home/user".
  EXPECT_EQ(home.rfind(point, 0), 0u) << point;
}

TEST(FileSystems, TheMountOfAPathWithItsTypeAndSource) {
  // A file inside the proc mount reports that mount's point, and "proc" for both its type and its
  // source.
  const auto proc = file_systems::mount_info_of("/proc/self/status");
  EXPECT_EQ(proc.point, "/proc");
  EXPECT_EQ(proc.type, "proc");
  EXPECT_EQ(proc.source, "proc");
  EXPECT_EQ(file_systems::mount_info_of("/").point, "/");
}
