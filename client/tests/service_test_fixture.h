// The fixture of the client tests against the local test service: a fresh service on
// loopback with the user alice ("pw-alice"), a fake clock, scripted prompts, a direct
// connection, and the session pointed at the service as alice. Only for test programs
// that link the test service as well.
#pragma once

#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"
#include "platform/scripted_prompts.h"
#include "testservice/test_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvik_test {

class ServiceTest : public ::testing::Test {
 protected:
  // Starts the service with options, its data in a folder of the test named folder plus a
  // count, and sets the client up for it. A failure ends the test (check
  // HasFatalFailure() before going on).
  void StartService(testservice::ServiceOptions options, const std::string& folder = "service") {
    static int instance = 0;
    options.data_dir = TestDir(folder + std::to_string(++instance));
    svc = std::make_unique<testservice::TestService>(options);
    std::string error;
    ASSERT_TRUE(svc->start(&error)) << error;
    alice = svc->users().add_user("alice", "pw-alice");
    clock = std::make_shared<FakeClock>();
    SetTarvikClock(clock);
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
    RegWriteString(platform::Registry::CurrentUser, kInternetSettingsKey, "AccessType", "0");
    PointAt(svc->address(), "alice", "pw-alice");
  }

  void TearDown() override {
    platform::set_prompts(nullptr);
    SetTarvikClock(nullptr);
    if (svc) svc->release_stalls();
  }

  std::unique_ptr<testservice::TestService> svc;
  testservice::UserRecord alice;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<platform::ScriptedPrompts> prompts;
};

}  // namespace tarvik_test
