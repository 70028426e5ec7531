#include "client/velmoapps_common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

TEST(VelmoAppsCommon, LogFolderIsCreatedUnderLocalAppData) {
  const std::string data_home = std::getenv("XDG_DATA_HOME");
  EXPECT_EQ(AppDataFolder(), data_home + "/Tarvik/");
  EXPECT_TRUE(LogFolder.empty());

  InitializeLogFolder();
  EXPECT_EQ(LogFolder, data_home + "/Tarvik/Logs");
  struct stat st {};
  ASSERT_EQ(::stat(LogFolder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);  // the user's own, like every folder the logs live in

  FinalizeLogFolder();
  EXPECT_TRUE(LogFolder.empty());
}

TEST(VelmoAppsCommon, ExistingFolderIsReusedAndTightened) {
  const std::string data_home = std::getenv("XDG_DATA_HOME");
  ::mkdir((data_home + "/Tarvik").c_str(), 0777);
  ::chmod((data_home + "/Tarvik").c_str(), 0777);
  EXPECT_EQ(LogsFolder(), data_home + "/Tarvik/Logs");
  struct stat st {};
  ASSERT_EQ(::stat((data_home + "/Tarvik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
