// The fixture of the tests of the drive's settings window without a service: the client
// library set up with the defaults file in the test's folder, scripted prompts, and a
// clock whose pauses take no time (the window signs in at start; without an account its
// retries need not wait).
#pragma once

#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"
#include "drive/drive_settings.h"
#include "drive/velmodrive_settings_form.h"
#include "platform/scripted_prompts.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace drive_test {

class SettingsFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeTarvikAPI();
    root = std::getenv("VELMO_TEST_ROOT");
    LockSession()->DefaultsFileName = root + "/Velmo.Default.ini";
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
    SetTarvikClock(std::make_shared<NoPauses>());
  }
  void TearDown() override {
    form.reset();
    platform::set_prompts(nullptr);
    SetTarvikClock(nullptr);
  }
  struct NoPauses : TTarvikClock {
    std::chrono::milliseconds PauseLength(std::chrono::milliseconds) override { return {}; }
  };

  // The window as the program makes it: settings read first, then the window.
  TVelmoDriveSettingsForm& Create() {
    InitializeDriveSettings();
    form = std::make_unique<TVelmoDriveSettingsForm>(false);
    form->OnTerminate = [this] { ++terminated; };
    QApplication::processEvents();  // the start-up step
    return *form;
  }

  std::string root;  // the test's private folder
  std::shared_ptr<platform::ScriptedPrompts> prompts;
  std::unique_ptr<TVelmoDriveSettingsForm> form;
  int terminated = 0;  // calls of the window's OnTerminate
};

}  // namespace drive_test
