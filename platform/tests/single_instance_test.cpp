// Single instance locks held by real programs (message_helper holds one).
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "helper_programs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using namespace platform;
using namespace helper_test;
namespace fs = std::filesystem;

namespace {

// The fixture comes from HelperPrograms, which provides start, log, eventually, has_line and gone.
class SingleInstanceLock : public HelperPrograms {};

TEST_F(SingleInstanceLock, PassesOnAfterTheHolderIsKilled) {
  auto first = start({"lock", "Velmo.Drive", log("first")});
  ASSERT_TRUE(eventually([&] { return has_line(log("first"), "owned"); }));
  // While the helper holds Velmo.Drive, an object here for that name sees it as already running.
  // An unrelated name is owned at once.
  EXPECT_TRUE(SingleInstance("Velmo.Drive").already_running());
  EXPECT_TRUE(SingleInstance("Other").owned());

  start({"lock", "Velmo.Drive", log("second")});
  EXPECT_TRUE(eventually([&] { return has_line(log("second"), "running"); }));

  ::kill(first, SIGKILL);
  ASSERT_TRUE(gone(first));
  start({"lock", "Velmo.Drive", log("third")});
  EXPECT_TRUE(eventually([&] { return has_line(log("third"), "owned"); }));

  // Any name stays one file inside the locks folder.
  auto odd = SingleInstance::path_for("../x/..");
  // A name with .. parts still maps to a file directly in the locks folder.
  EXPECT_EQ(fs::path(odd).parent_path(), fs::path(folders::runtime_dir() + "/locks"));
  SingleInstance lock("../x/..");
  EXPECT_TRUE(lock.owned());
  lock.release();
  // After release, a new object for the same name owns it again.
  EXPECT_TRUE(SingleInstance("../x/..").owned());
}

}  // namespace
