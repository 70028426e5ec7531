// A drive whose requests have a short stall limit of 1 second and a full one of 8, against
// a test service that can be paused (it takes requests and answers none): for the tests of
// what the drive does while the server is silent.
#pragma once

#include "drive/server_reachability.h"
#include "drive/tests/drive_content_fixture.h"

#include <chrono>

namespace drive_test {

class DriveSilenceTest : public DriveContentTest {
 protected:
  static constexpr std::chrono::seconds kShortLimit{1};
  static constexpr std::chrono::seconds kStallLimit{8};

  // Probe: how often the drive asks a silent server whether it answers again.
  explicit DriveSilenceTest(std::chrono::milliseconds Probe) : FProbe(Probe) {}

  void SetUp() override {
    DriveContentTest::SetUp();
    if (HasFatalFailure()) return;
    const auto HKCU = platform::Registry::CurrentUser;
    RegWriteString(HKCU, kInternetSettingsKey, "StallTimeout", std::to_string(kStallLimit.count()));
    RegWriteString(HKCU, kInternetSettingsKey, "ShortStallTimeout", std::to_string(kShortLimit.count()));
    ServerReachability().SetProbeInterval(FProbe);
  }
  void TearDown() override {
    SetPaused(false);
    DriveContentTest::TearDown();
    const auto HKCU = platform::Registry::CurrentUser;
    RegRemoveValue(HKCU, kInternetSettingsKey, "StallTimeout");
    RegRemoveValue(HKCU, kInternetSettingsKey, "ShortStallTimeout");
    ServerReachability().SetProbeInterval(std::chrono::seconds(10));
  }

  void SetPaused(bool Paused) {
    if (!svc) return;
    auto conditions = svc->conditions();
    conditions.paused = Paused;
    svc->set_conditions(conditions);
  }

 private:
  std::chrono::milliseconds FProbe;
};

}  // namespace drive_test
