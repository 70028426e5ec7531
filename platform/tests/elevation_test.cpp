// The elevated start through pkexec, with a copy of message_helper standing in for pkexec
// (see message_helper.cpp) so that no authentication prompt ever appears.
#include "platform/elevation.h"
#include "platform/messages.h"
#include "platform/processes.h"
#include "helper_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace platform;
using namespace helper_test;
namespace fs = std::filesystem;

namespace {

class Pkexec : public HelperPrograms {
 protected:
  void SetUp() override {
    pkexec_ = helper_copy("fake-pkexec");
    pkexec_log_ = log("fake-pkexec");
    ::setenv("VELMO_FAKE_PKEXEC_LOG", pkexec_log_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELMO_FAKE_PKEXEC");
    ::unsetenv("VELMO_FAKE_PKEXEC_LOG");
    HelperPrograms::TearDown();
  }
  // The helper under a name of this test process.
  static std::string program() { return "Velmo.E" + std::to_string(::getpid()); }

  std::string pkexec_, pkexec_log_;
};

TEST_F(Pkexec, StartIsHandedOverToTheProgram) {
  const std::string name = program();
  const std::string copy = helper_copy(name);
  // Started from the test's folder by a relative name: pkexec gets the absolute path.
  const auto cwd = fs::current_path();
  fs::current_path(test_root());
  elevation::PkexecElevator elevator(pkexec_);
  const bool started = elevator.run_elevated("./" + name, {"window", name + ".Form", log(name)});
  fs::current_path(cwd);
  ASSERT_TRUE(started);

  const auto window = processes::wait_for_window(name + ".Form", patience);
  ASSERT_NE(window, 0u);
  started_.push_back(messages::window_process(window));
  EXPECT_EQ(lines_of(pkexec_log_),
            std::vector<std::string>{"pkexec|" + copy + "|window|" + name + ".Form|" + log(name)});
}

TEST_F(Pkexec, DismissedOrRefusedAuthenticationIsNoStart) {
  const std::string name = program();
  const std::string copy = helper_copy(name);
  elevation::PkexecElevator elevator(pkexec_);
  for (const char* answer : {"dismiss", "deny"}) {
    ::setenv("VELMO_FAKE_PKEXEC", answer, 1);
    EXPECT_FALSE(elevator.run_elevated(copy, {"window", name + ".Form", log(name)})) << answer;
  }
  EXPECT_EQ(lines_of(pkexec_log_).size(), 2u);
  EXPECT_FALSE(fs::exists(log(name)));
}

TEST_F(Pkexec, MissingProgramOrPkexecIsNoStart) {
  elevation::PkexecElevator elevator(pkexec_);
  EXPECT_FALSE(elevator.run_elevated(test_root() + "/missing", {}));
  EXPECT_FALSE(elevator.run_elevated("velmo-no-such-program", {}));
  EXPECT_FALSE(fs::exists(pkexec_log_));  // pkexec was never asked

  elevation::PkexecElevator without(test_root() + "/no-pkexec");
  EXPECT_FALSE(without.run_elevated(helper_copy(program()), {"idle"}));
}

}  // namespace
