#include "platform/processes.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace platform;

TEST(Processes, NameAndParentOfOurselves) {
  EXPECT_EQ(processes::executable_name(getpid()), "platform_processes_test");
  EXPECT_EQ(processes::parent_pid(getpid()), getppid());
  EXPECT_EQ(processes::executable_name(0), "");
  EXPECT_EQ(processes::parent_pid(999999999), 0);
}
