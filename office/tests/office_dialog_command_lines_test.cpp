// The command lines the actions add-in starts, read back by Velmo.Dialog's own reader:
// each means to the dialog what the button meant.
#include "office/tests/addin_fixture.h"
#include "office/tests/test_drive.h"

#include "dialog/dialog_command_line.h"
#include "platform/folders.h"

#include <filesystem>

namespace fake_host {
namespace {

class OfficeDialogCommandLines : public ActionsAddinTest {
 protected:
  void SetUp() override {
    ActionsAddinTest::SetUp();
    InstallFakeProgram(Folder(), "Velmo.Dialog");
  }
  // What the dialog reads from the command line that pressing Button on App starts.
  TDialogCommandLine Read(const Object& App, const std::string& Button) {
    const std::size_t before = Starts().size();
    auto addin = Connect(App);
    Press(*addin, Button);
    const auto starts = WaitForStarts(before + 1);
    EXPECT_EQ(starts.size(), before + 1);
    if (starts.size() <= before) return {};
    return ParseDialogCommandLine(starts.back().Arguments);
  }
};

Object WordWith(const std::string& FullName) {
  auto app = MakeApplication("Microsoft Word", "16.0");
  auto documents = Make("Documents");
  documents->Set("Count", 1);
  auto document = Make("ActiveDocument");
  document->Set("Path", FullName.substr(0, FullName.rfind('/'))).Set("FullName", FullName);
  app->Set("Documents", std::shared_ptr<hostmodel::IDispatch>(documents))
      .Set("ActiveDocument", std::shared_ptr<hostmodel::IDispatch>(document));
  return app;
}

TEST_F(OfficeDialogCommandLines, EachButtonMeansToTheDialogWhatItSays) {
  const std::pair<const char*, TOfficeApp> hosts[] = {
      {"Microsoft Word", caWord},     {"Microsoft Excel", caExcel},   {"Microsoft PowerPoint", caPowerPoint},
      {"Outlook", caOutlook},         {"Microsoft Access", caAccess}, {"Microsoft Publisher", caPublisher},
  };
  for (const auto& [name, app] : hosts) {
    const auto open = Read(MakeApplication(name, "16.0"), "Velmo.FileOpen");
    EXPECT_TRUE(open.Error.empty()) << name << ": " << open.Error;
    EXPECT_FALSE(open.IsVerbMode());
    EXPECT_EQ(open.DialogType, osOpen) << name;
    EXPECT_EQ(open.CallingApp, app) << name;
  }

  // A document whose name has blanks, quotes and a verb's look stays the file to save.
  const std::string folder = platform::folders::home() + "/docs";
  std::filesystem::create_directories(folder);
  const std::string document = folder + "/-lock \"draft\" a.docx";
  std::ofstream(document) << "x";
  const auto save = Read(WordWith(document), "Velmo.FileSave");
  EXPECT_TRUE(save.Error.empty()) << save.Error;
  EXPECT_FALSE(save.IsVerbMode());
  EXPECT_EQ(save.DialogType, osSave);
  EXPECT_EQ(save.CallingApp, caWord);
  EXPECT_EQ(save.FilterIndex, 1);
  EXPECT_EQ(save.FileToSave, document);

  // Sharing from a mail being written: open mode for Outlook with the editor's window,
  // and attach mode with a file still to choose for the upload button.
  Desktop.Children[Desktop.Foreground] = {{4242, "_WwG"}};
  const auto share = Read(MakeApplication("Outlook", "16.0"), "Velmo.FileShare");
  EXPECT_TRUE(share.Error.empty()) << share.Error;
  EXPECT_EQ(share.DialogType, osOpen);
  EXPECT_EQ(share.CallingApp, caOutlook);
  EXPECT_EQ(share.CallerWindow, 4242);
  EXPECT_FALSE(share.AttachMode);
  const auto upload = Read(MakeApplication("Outlook", "16.0"), "Velmo.FileUpload");
  EXPECT_TRUE(upload.Error.empty()) << upload.Error;
  EXPECT_TRUE(upload.AttachMode);
  EXPECT_TRUE(upload.ChooseAttachFile);
  EXPECT_EQ(upload.CallerWindow, 4242);
}

TEST_F(OfficeDialogCommandLines, LockAndCommentsNameTheDrivesFileAndId) {
  TestDrive drive("S");
  drive.Provider.add_folder("\\Docs", 100);
  drive.Provider.add_file("\\Docs\\a b.docx", "text", 123);
  drive.Mount();
  drive.Mark();
  for (const auto& [button, verb] : {std::pair{"Velmo.FileLock", TDialogVerb::Lock},
                                     std::pair{"Velmo.FileComments", TDialogVerb::Comments}}) {
    const auto line = Read(WordWith(drive.Local("/Docs/a b.docx")), button);
    EXPECT_TRUE(line.Error.empty()) << line.Error;
    EXPECT_EQ(line.Verb, verb);
    EXPECT_EQ(line.FilePath, "/Docs/a b.docx");
    EXPECT_EQ(line.RemoteId, "123");
  }
}

}  // namespace
}  // namespace fake_host
