#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace platform;

TEST(Folders, TempAndRuntimeArePrivateAndNotTheSharedTmp) {
  for (const auto& dir : {folders::temp_dir(), folders::runtime_dir(), folders::settings_dir()}) {
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(dir, "/tmp");
  }
  EXPECT_EQ(folders::temp_dir().rfind(folders::cache_home(), 0), 0u);
}

TEST(Folders, TempDirWithLooseModeIsTightened) {
  auto dir = folders::temp_dir();
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  dir = folders::temp_dir();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, XdgVariablesAreHonoured) {
  setenv("XDG_CONFIG_HOME", "/nonexistent/cfg", 1);
  EXPECT_EQ(folders::config_home(), "/nonexistent/cfg");
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // relative values are ignored
  EXPECT_EQ(folders::config_home(), folders::home() + "/.config");
}

TEST(Folders, ProgramFolderIsThatOfTheRunningExecutable) {
  EXPECT_EQ(folders::program_file_name(), "platform_folders_test");
  EXPECT_FALSE(folders::program_dir().empty());
}
