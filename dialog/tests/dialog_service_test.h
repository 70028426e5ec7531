// The fixtures of the dialog program's tests against the local service: the service with
// alice signed in, and the dialog's hooks reset before and after each test (so that no
// test sees another's stand-ins); with the action forms installed as the program
// installs them, for tests of the forms themselves.
#pragma once

#include "client/tests/service_test_fixture.h"
#include "dialog/action_forms.h"
#include "dialog/dialog_command_line.h"
#include "dialog/dialog_hooks.h"
#include "dialog/shared_module.h"
#include "dialog/verb_actions.h"
#include "platform/tests/clean_settings_hive.h"

#include <string>
#include <vector>

namespace dialog_test {

class DialogServiceTest : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    // The dialog remembers its last folder and view: every test starts without them.
    platform_test::ClearUserHive();
    ResetDialogHooks();
    StartService({});
  }
  void TearDown() override {
    ResetDialogHooks();
    tarvik_test::ServiceTest::TearDown();
  }

  // Runs the action verb of the command line Args as the program does.
  void RunVerb(const std::vector<std::string>& Args) {
    const TDialogCommandLine cl = ParseDialogCommandLine(Args);
    ASSERT_EQ(cl.Error, "");
    TSharedData data;
    RunVerbMode(cl, data);
  }
};

class ActionFormsTest : public DialogServiceTest {
 protected:
  void SetUp() override {
    DialogServiceTest::SetUp();
    if (HasFatalFailure()) return;
    InstallActionForms(DialogHooks());
  }
};

}  // namespace dialog_test
