// The drive add-in: the read-only and lock notices for documents of the drive, the
// "Velmo Cache" and the "Velmo Edit" folders, and the question before AutoSave.
#include "office/tests/addin_fixture.h"
#include "office/tests/test_drive.h"

#include "office/office_object_model.h"
#include "platform/folders.h"

#include <filesystem>
#include <sys/stat.h>

namespace fake_host {
namespace {

using namespace office_model;
// Attribute bits given to the provider's files: read-only alone, or read-only together with
// temporary for the locked file.
constexpr std::uint32_t kReadOnly = 0x1, kTemporary = 0x100;

// Per-host data for the tests: the application name, the interface the fake application answers,
// the events interface and document-open id it raises, and the property that holds its active
// document.
struct HostKind {
  const char* Name;
  std::string Interface;
  std::string Events;
  std::int32_t OpenEvent;
  const char* Active;
};
const HostKind kHosts[] = {
    {"Microsoft Word", std::string(IID_WordApplication), std::string(DIID_WordApplicationEvents),
     DISPID_WordDocumentOpen, "ActiveDocument"},
    {"Microsoft Excel", std::string(IID_ExcelApplication), std::string(DIID_ExcelAppEvents), DISPID_ExcelWorkbookOpen,
     "ActiveWorkbook"},
    {"Microsoft PowerPoint", std::string(IID_PowerPointApplication), std::string(DIID_PowerPointEApplication),
     DISPID_PowerPointPresentationOpen, "ActivePresentation"},
};

// A fake document whose FullName property is the path the add-in inspects.
Object Document(const std::string& FullName) {
  auto document = Make("Document");
  document->Set("FullName", FullName);
  return document;
}

// Makes any missing parent folders, writes a one-byte file and sets mode 0444, so the local file
// is read-only.
void ReadOnlyFile(const std::string& Path) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream(Path) << "x";
  ::chmod(Path.c_str(), 0444);
}

class OfficeDriveAddin : public DriveAddinTest {
 protected:
  // Installs the fake drive program beside the module, mounts a drive with read-only, locked and
  // writable documents, and lays out read-only files in the cache folder, a folder whose name only
  // starts like it, the edit folder and a plain local folder.
  void SetUp() override {
    DriveAddinTest::SetUp();
    InstallFakeProgram(Folder(), "Velmo.Drive");
    Drive.Provider.add_folder("\\Docs", 10);
    Drive.Provider.add_file("\\Docs\\readonly.docx", "x", 11, kReadOnly);
    Drive.Provider.add_file("\\Docs\\locked.docx", "x", 12, kReadOnly | kTemporary);
    Drive.Provider.add_file("\\Docs\\writable.docx", "x", 13);
    Drive.Mount();
    Drive.Mark();
    Home = platform::folders::home();
    Edit = platform::folders::temp_dir() + "/Velmo Edit";
    ReadOnlyFile(Home + "/Velmo Cache/Docs/cached.docx");
    ReadOnlyFile(Home + "/Velmo Cache2/near.docx");
    ReadOnlyFile(Edit + "/1234/edited.docx");
    ReadOnlyFile(Home + "/local/readonly.docx");
  }

  // Opens FullName in Host; the notices shown.
  std::vector<ShownMessage> Open(const HostKind& Host, const std::string& FullName, const char* Version = "16.0") {
    // Each call builds a new application and add-in, so hosts and cases share no state; only
    // messages shown after connecting are returned.
    auto app = MakeApplication(Host.Name, Version, {Host.Interface});
    auto addin = Connect(app);
    Desktop.Shown.clear();
    Args params{Variant(std::shared_ptr<hostmodel::IDispatch>(Document(FullName)))};
    app->Raise(Host.Events, Host.OpenEvent, params);
    return Desktop.Shown;
  }

  TestDrive Drive;
  std::string Home, Edit;
};

TEST_F(OfficeDriveAddin, ReadOnlyAndLockNotices) {
  const std::string permissions = " is open in read-only mode, because its cloud location has read-only permissions.";
  const std::string lock = " is open in read-only mode, because it is locked for editing by another user.";
  struct Case {
    std::string File;
    std::string Notice;  // "" for none
  };
  // Only read-only drive files, with the lock reason when temporary is also set, and read-only
  // files under the cache or edit folder get a notice. The writable drive file, the look-alike
  // folder, local read-only or missing files and an empty name get none.
  const Case cases[] = {
      {Drive.Local("/Docs/readonly.docx"), "The document readonly.docx" + permissions},
      {Drive.Local("/Docs/locked.docx"), "The document locked.docx" + lock},
      {Drive.Local("/Docs/writable.docx"), ""},
      {Home + "/Velmo Cache/Docs/cached.docx", "The document cached.docx" + permissions},
      {Edit + "/1234/edited.docx", "The document edited.docx" + permissions},
      {Home + "/Velmo Cache2/near.docx", ""},
      {Home + "/local/readonly.docx", ""},
      {Home + "/local/missing.docx", ""},
      {"", ""},
  };
  for (const auto& host : kHosts)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(host.Name) + " " + c.File);
      const auto shown = Open(host, c.File);
      if (c.Notice.empty()) {
        EXPECT_TRUE(shown.empty());
        continue;
      }
      // A notice is exactly one information message with the drive's caption, owned by the
      // desktop's active window.
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].Text, c.Notice);
      EXPECT_EQ(shown[0].Caption, "Velmo Drive");
      EXPECT_EQ(shown[0].Icon, hostmodel::MessageIcon::Information);
      EXPECT_EQ(shown[0].Owner, Desktop.Active);
    }
}

TEST_F(OfficeDriveAddin, NoNoticesWithoutTheDriveProgramOrBeforeVersion12OrWithoutTheAtom) {
  // Version 11 gets no notice and version 12 does, so the cutoff lies between them.
  EXPECT_EQ(Open(kHosts[0], Drive.Local("/Docs/readonly.docx"), "11.0").size(), 0u);
  EXPECT_EQ(Open(kHosts[0], Drive.Local("/Docs/readonly.docx"), "12.0").size(), 1u);

  // With the program file removed from beside the module no notice is shown; the file is
  // reinstalled for the next check.
  std::filesystem::remove(Folder() + "/Velmo.Drive");
  EXPECT_EQ(Open(kHosts[0], Drive.Local("/Docs/readonly.docx")).size(), 0u);
  InstallFakeProgram(Folder(), "Velmo.Drive");

  // A drive that is mounted but never given Mark shows no notice, even for its read-only file.
  TestDrive unmarked("T");
  unmarked.Provider.add_file("\\readonly.docx", "x", 21, kReadOnly);
  unmarked.Mount();
  EXPECT_EQ(Open(kHosts[0], unmarked.Local("/readonly.docx")).size(), 0u);
}

TEST_F(OfficeDriveAddin, AutoSaveAsksBeforeItGoesOnForARemoteDocument) {
  const std::string question =
      "Switching to AutoSave to OneDrive will prevent future saves to the Velmo Drive for this file.\r\n"
      "Are you sure you want to turn AutoSave on for this file?";
  struct Case {
    bool Pressed;
    std::string File;
    hostmodel::MessageResult Answer;
    bool Asked;
    bool Cancelled;
  };
  using R = hostmodel::MessageResult;
  // The question is asked only when switching on for a drive, cache or edit document; the answer
  // No sets the cancel flag, while Yes or switching off leaves it false.
  const Case cases[] = {
      {true, Drive.Local("/Docs/writable.docx"), R::No, true, true},
      {true, Drive.Local("/Docs/writable.docx"), R::Yes, true, false},
      {false, Drive.Local("/Docs/writable.docx"), R::No, false, false},
      {true, Home + "/Velmo Cache/Docs/cached.docx", R::No, true, true},
      {true, Edit + "/1234/edited.docx", R::No, true, true},
      {true, Home + "/local/readonly.docx", R::No, false, false},
      {true, "", R::No, false, false},
  };
  for (const auto& host : kHosts)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(host.Name) + " " + c.File + (c.Pressed ? " on" : " off"));
      auto app = MakeApplication(host.Name, "16.0", {host.Interface});
      // The add-in reads the document from the host's active-document property, not from an open
      // event.
      app->Set(host.Active, std::shared_ptr<hostmodel::IDispatch>(Document(c.File)));
      auto addin = Connect(app);
      Desktop.Shown.clear();
      Desktop.Answers = {c.Answer};
      // The arguments are the control, the pressed state and the cancel flag; the flag starts true
      // and is read back as the add-in's verdict.
      Args args{Variant(std::shared_ptr<hostmodel::IDispatch>(MakeControl("AutoSaveSwitch"))), Variant(c.Pressed),
                Variant(true)};
      EXPECT_EQ(addin->Invoke("OnMsoToggleCommand", hostmodel::InvokeKind::Method, args, nullptr), hostmodel::S_OK);
      EXPECT_EQ(args[2].AsBool(), c.Cancelled);
      ASSERT_EQ(Desktop.Shown.size(), c.Asked ? 1u : 0u);
      if (c.Asked) {
        EXPECT_EQ(Desktop.Shown[0].Text, question);
        EXPECT_EQ(Desktop.Shown[0].Caption, "Velmo Drive");
        EXPECT_EQ(Desktop.Shown[0].Icon, hostmodel::MessageIcon::Question);
        EXPECT_EQ(Desktop.Shown[0].Buttons, hostmodel::MessageButtons::YesNo);
        // Index 1 is the second button, No, so the default answer keeps AutoSave off.
        EXPECT_EQ(Desktop.Shown[0].DefaultButton, 1);  // No
        EXPECT_EQ(Desktop.Shown[0].Owner, Desktop.Foreground);
      }
    }
}

TEST_F(OfficeDriveAddin, AutoSaveWithoutAnActiveDocumentLetsTheSwitchAct) {
  std::filesystem::remove(Folder() + "/Velmo.Drive");  // the guard runs without it too
  auto app = MakeApplication("Microsoft Word", "16.0", {std::string(IID_WordApplication)});
  // ActiveDocument fails, so the call returns a negative HRESULT, clears the cancel flag and asks
  // nothing.
  app->Fail("ActiveDocument");
  auto addin = Connect(app);
  Args args{Variant(), Variant(true), Variant(true)};
  EXPECT_LT(addin->Invoke("OnMsoToggleCommand", hostmodel::InvokeKind::Method, args, nullptr), 0);
  EXPECT_FALSE(args[2].AsBool());
  EXPECT_TRUE(Desktop.Shown.empty());

  // With a document present but the program file still removed, the guard still asks, and No sets
  // the cancel flag, which started false.
  auto withDocument = MakeApplication("Microsoft Word", "16.0", {std::string(IID_WordApplication)});
  withDocument->Set("ActiveDocument", std::shared_ptr<hostmodel::IDispatch>(Document(Drive.Local("/Docs/locked.docx"))));
  auto guarded = Connect(withDocument);
  Desktop.Answers = {hostmodel::MessageResult::No};
  Args on{Variant(), Variant(true), Variant(false)};
  EXPECT_EQ(guarded->Invoke("OnMsoToggleCommand", hostmodel::InvokeKind::Method, on, nullptr), hostmodel::S_OK);
  EXPECT_TRUE(on[2].AsBool());
}

TEST_F(OfficeDriveAddin, TheRibbonRepurposesTheAutoSaveSwitch) {
  auto addin = Connect(MakeApplication("Microsoft Excel", "16.0", {std::string(IID_ExcelApplication)}));
  // Any ribbon id, known or not, gets the same XML: only the AutoSave command's action is
  // repurposed, with no custom tab.
  for (const char* ribbon : {"Microsoft.Excel.Workbook", "anything"}) {
    std::string xml;
    ASSERT_EQ(addin->GetCustomUI(ribbon, &xml), hostmodel::S_OK);
    EXPECT_EQ(xml,
              "<customUI xmlns=\"http://schemas.microsoft.com/office/2006/01/customui\"><commands><command "
              "idMso=\"AutoSaveSwitch\" onAction=\"OnMsoToggleCommand\"/></commands></customUI>");
  }
  Args custom;
  // Disconnection at host shutdown succeeds after the ribbon has been built.
  EXPECT_EQ(addin->OnDisconnection(hostmodel::ext_dm_HostShutdown, custom), hostmodel::S_OK);
}

}  // namespace
}  // namespace fake_host
