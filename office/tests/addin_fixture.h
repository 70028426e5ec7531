// The fixture of the add-ins' tests: the module copied into the test's private folder
// and loaded, a scripted desktop, fake programs beside the module.
#pragma once

#include "office/tests/fake_host.h"
#include "office/velmo_tlb.h"
#include "office/velmodrive_tlb.h"

#include "client/tests/defaults_file_writer.h"
#include "platform/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace fake_host {

class AddinTest : public ::testing::Test {
 protected:
  // Library: the module file; Clsid: the class to create.
  AddinTest(std::string Library, std::string Clsid) : FLibrary(std::move(Library)), FClsid(std::move(Clsid)) {}

  void SetUp() override {
    // A folder of its own for each test: a loaded module file is never written over.
    static int count = 0;
    Module = std::make_unique<AddinModule>(FLibrary, process_test::test_root() + "/addin" + std::to_string(++count));
    Module->SetDesktop(&Desktop);
    CallLog().clear();
  }

  void TearDown() override { Module->SetDesktop(nullptr); }

  std::string Folder() const { return Module->Folder(); }

  // A new add-in object connected to App.
  std::shared_ptr<hostmodel::IAddin> Connect(const Object& App) {
    auto addin = Module->Create(FClsid);
    if (!addin) return nullptr;
    Args custom;
    EXPECT_EQ(addin->OnConnection(App, hostmodel::ext_cm_Startup, nullptr, custom), hostmodel::S_OK);
    return addin;
  }

  // The defaults file beside the module, encrypted as installations make it.
  void WriteDefaults(const std::string& Plain) {
    std::ofstream(Folder() + "/Velmo.Default.ini", std::ios::binary)
        << tarvik_test::EncryptDefaultsFile(Plain, tarvik_test::kBuiltInDefaultsPassphrase);
  }

  // Presses the ribbon button Id.
  HRESULT Press(hostmodel::IAddin& Addin, const std::string& Id) {
    Args args{Variant(std::shared_ptr<hostmodel::IDispatch>(MakeControl(Id)))};
    return Addin.Invoke("OnAction", hostmodel::InvokeKind::Method, args, nullptr);
  }

  FakeDesktop Desktop;
  std::unique_ptr<AddinModule> Module;

 private:
  std::string FLibrary;
  std::string FClsid;
};

class ActionsAddinTest : public AddinTest {
 protected:
  ActionsAddinTest() : AddinTest(VELMO_OFFICE_ADDIN, std::string(Velmo_TLB::CLASS_Office)) {}
};

class DriveAddinTest : public AddinTest {
 protected:
  DriveAddinTest() : AddinTest(VELMO_DRIVE_OFFICE_ADDIN, std::string(VelmoDrive_TLB::CLASS_Office64)) {}
};

}  // namespace fake_host
