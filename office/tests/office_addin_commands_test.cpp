// What each ribbon button of the actions add-in starts, with which arguments, and what
// it tells the user instead when it cannot.
#include "office/tests/addin_fixture.h"
#include "office/tests/test_drive.h"

#include "office/office_object_model.h"
#include "platform/folders.h"

#include <filesystem>
#include <fstream>

namespace fake_host {
namespace {

using hostmodel::MessageIcon;
using Strings = std::vector<std::string>;

// Texts the add-in must show word for word; \r\n is the line break inside a message.
constexpr const char* kSaveFirst = "Please save to a local folder before saving to the cloud.";
constexpr const char* kLockFirst =
    "The file should be saved to the cloud first.\r\nThen you'll be able to lock or unlock it.";
constexpr const char* kCommentFirst = "The file should be saved to the cloud first.\r\nThen you'll be able to comment it.";

// An application with one active document (or none) in the collection of its kind.
Object MakeOfficeApp(const std::string& Name, const std::string& Version, const char* Collection, const char* Active,
                     int Count, const std::string& Path, const std::string& FullName) {
  // The collection carries only Count: Count 0 stands for no open document, while the
  // active-document property is still answered.
  auto app = MakeApplication(Name, Version);
  auto collection = Make(Collection);
  collection->Set("Count", Count);
  auto document = Make(Active);
  document->Set("Path", Path).Set("FullName", FullName);
  // Each child is stored as an IDispatch variant under the names the caller gives, such as
  // "Workbooks" and "ActiveWorkbook" for Excel.
  app->Set(Collection, std::shared_ptr<hostmodel::IDispatch>(collection))
      .Set(Active, std::shared_ptr<hostmodel::IDispatch>(document));
  return app;
}

Object Word(const std::string& FullName, const std::string& Version = "16.0") {
  // Path is everything before the last '/': "/w/b.docx" gives "/w", a bare "Document1" gives an
  // empty Path, and an empty FullName gives Count 0.
  const auto cut = FullName.rfind('/');
  return MakeOfficeApp("Microsoft Word", Version, "Documents", "ActiveDocument", FullName.empty() ? 0 : 1,
                       cut == std::string::npos ? "" : FullName.substr(0, cut), FullName);
}

// Outlook whose explorer has Selected (or nothing) selected.
Object Outlook(const Object& Selected, const std::string& Version = "16.0") {
  auto app = MakeApplication("Outlook", Version);
  auto selection = Make("Selection");
  // Item accepts only the single 1-based index 1 and answers E_INVALIDARG otherwise; with no
  // Selected, Count is 0 and Item would hand back an empty object.
  selection->Set("Count", Selected ? 1 : 0).On("Item", [Selected](Args& A, Variant& R) {
    if (A.size() != 1 || A[0].AsInt() != 1) return hostmodel::E_INVALIDARG;
    R = Variant(std::shared_ptr<hostmodel::IDispatch>(Selected));
    return hostmodel::S_OK;
  });
  auto explorer = Make("Explorer");
  explorer->Set("Selection", std::shared_ptr<hostmodel::IDispatch>(selection));
  // The add-in reaches the mail through ActiveExplorer, then Selection, then Item(1).
  app->Set("ActiveExplorer", std::shared_ptr<hostmodel::IDispatch>(explorer));
  return app;
}

// A mail item whose SaveAs writes the file and records its arguments.
Object Mail(const std::string& Subject, std::vector<Args>* Saved) {
  // Only this item offers the mail-item interface; the contact in OutlookSaveWithoutAMailSelected
  // offers none.
  auto mail = Make("MailItem", {std::string(office_model::IID__MailItem)});
  // SaveAs creates a real file at its first argument, so the path given to the dialog exists; A.at
  // throws when the add-in passes no arguments.
  mail->Set("Class", 43).Set("Subject", Subject).On("SaveAs", [Saved](Args& A, Variant&) {
    Saved->push_back(A);
    std::ofstream(A.at(0).AsString()) << "message";
    return hostmodel::S_OK;
  });
  return mail;
}

class OfficeCommands : public ActionsAddinTest {
 protected:
  void SetUp() override {
    ActionsAddinTest::SetUp();
    // Each test gets the dialog link in the module's folder; Dialog keeps its path so a test can
    // remove or replace it.
    InstallFakeProgram(Folder(), "Velmo.Dialog");
    Dialog = Folder() + "/Velmo.Dialog";
  }

  // Presses Button on a host connected to App and returns the starts that followed:
  // waits for Count of them and for a sentinel start made after the press, so that a
  // press that should start nothing has had its chance to.
  std::vector<Start> PressAndSee(const Object& App, const std::string& Button, std::size_t Count = 0) {
    // Starts already in the log belong to earlier presses and are left out.
    const std::size_t before = Starts().size();
    auto addin = Connect(App);
    EXPECT_EQ(Press(*addin, Button), hostmodel::S_OK);
    // The sentinel is a second add-in on a plain Word host, whose Open press starts "/openmso0".
    auto sentinel = Connect(MakeApplication("Microsoft Word", "16.0"));
    Press(*sentinel, "Velmo.FileOpen");
    std::vector<Start> made;
    process_test::eventually([&] {
      made.clear();
      bool sentinelSeen = false;
      const auto all = Starts();
      for (std::size_t i = before; i < all.size(); ++i) {
        // Only the first "/openmso0" after before is taken as the sentinel; any later one is kept
        // in made.
        if (!sentinelSeen && all[i] == Dialogs({"/openmso0"})) sentinelSeen = true;
        else made.push_back(all[i]);
      }
      // With Count 0 this waits only for the sentinel, so a press that should start nothing has
      // had time to, and an empty result means something.
      return sentinelSeen && made.size() >= Count;
    });
    return made;
  }

  Start Dialogs(Strings Arguments) { return {"Velmo.Dialog", std::move(Arguments)}; }

  void ExpectOneMessage(const std::string& Text, const std::string& Caption, MessageIcon Icon) {
    // ASSERT returns from this helper only; the calling test carries on after a wrong count.
    ASSERT_EQ(Desktop.Shown.size(), 1u);
    EXPECT_EQ(Desktop.Shown[0].Text, Text);
    EXPECT_EQ(Desktop.Shown[0].Caption, Caption);
    EXPECT_EQ(Desktop.Shown[0].Icon, Icon);
    // Each message box must be owned by the desktop's foreground window.
    EXPECT_EQ(Desktop.Shown[0].Owner, Desktop.Foreground);
  }

  std::string Dialog;
};

TEST_F(OfficeCommands, OpenNamesTheHostByItsDigit) {
  // Each host name maps to its own digit after /openmso; no host in this table uses 4.
  const std::pair<const char*, const char*> hosts[] = {
      {"Microsoft Word", "/openmso0"},    {"Microsoft Excel", "/openmso1"},  {"Microsoft PowerPoint", "/openmso2"},
      {"Microsoft Outlook", "/openmso3"}, {"Microsoft Access", "/openmso5"}, {"Microsoft Publisher", "/openmso6"},
  };
  std::vector<Start> expected;
  for (const auto& [name, argument] : hosts) {
    auto addin = Connect(MakeApplication(name, "16.0"));
    Press(*addin, "Velmo.FileOpen");
    expected.push_back(Dialogs({argument}));
    // The whole log so far is compared each round, so order and the absence of extra starts are
    // both checked.
    ASSERT_EQ(WaitForStarts(expected.size()), expected) << name;
  }
  EXPECT_TRUE(Desktop.Shown.empty());
}

TEST_F(OfficeCommands, SaveOfWordExcelAndPowerPointDocuments) {
  // Spaces and quotes in the path must arrive as a single argument.
  const std::string quoted = "/home/x/a \"quoted\" name.docx";  // stays one argument
  EXPECT_EQ(PressAndSee(Word(quoted), "Velmo.FileSave", 1), std::vector<Start>{Dialogs({"/savemso0", quoted})});
  EXPECT_EQ(PressAndSee(MakeOfficeApp("Microsoft Excel", "16.0", "Workbooks", "ActiveWorkbook", 1, "/w", "/w/b.xlsx"),
                        "Velmo.FileSave", 1),
            std::vector<Start>{Dialogs({"/savemso1", "/w/b.xlsx"})});
  // A presentation never saved starts the dialog with its bare name.
  EXPECT_EQ(PressAndSee(MakeOfficeApp("Microsoft PowerPoint", "16.0", "Presentations", "ActivePresentation", 1, "",
                                      "Presentation1"),
                        "Velmo.FileSave", 1),
            std::vector<Start>{Dialogs({"/savemso2", "Presentation1"})});
  EXPECT_TRUE(Desktop.Shown.empty());

  // A Word document never saved, and no document at all.
  for (const auto& app : {MakeOfficeApp("Microsoft Word", "16.0", "Documents", "ActiveDocument", 1, "", "Document1"),
                          Word("")}) {
    // Both cases, a document with an empty Path and Word("") with Count 0, end with one message
    // and no start.
    Desktop.Shown.clear();
    EXPECT_TRUE(PressAndSee(app, "Velmo.FileSave").empty());
    ExpectOneMessage(kSaveFirst, "Save to Cloud", MessageIcon::Information);
  }
}

TEST_F(OfficeCommands, OutlookSavesTheSelectedMailUnderASafeName) {
  const std::string temp = platform::folders::temp_dir();
  // The table shows the cleaning by example: "Re: a/b *c*" loses ':' and '*', turns '/' into a
  // space and becomes "Re a b c"; runs of spaces shrink to one, as in "x  y"; a name left empty or
  // blank becomes "Untitled"; ".." stays as it is.
  const std::pair<const char*, const char*> subjects[] = {
      {"Re: a/b *c*", "Re a b c"},
      {"", "Untitled"},
      {"  \t ", "Untitled"},
      {"***", "Untitled"},
      {"Report", "Report"},
      {"Q3: \"plan\" <draft>?", "Q3 plan draft"},
      {"a\\b|c\r\nd", "a b c d"},
      {"..", ".."},
      {"x  y", "x y"},
  };
  for (const auto& [subject, name] : subjects) {
    SCOPED_TRACE(subject);
    std::vector<Args> saved;
    // The mail is saved into the temporary folder under the cleaned name with .msg appended.
    const std::string file = temp + "/" + name + ".msg";
    EXPECT_EQ(PressAndSee(Outlook(Mail(subject, &saved)), "Velmo.FileSave", 1),
              std::vector<Start>{Dialogs({"/savemso3", file})});
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].at(0).AsString(), file);
    // The second SaveAs argument the add-in passes must be 9.
    EXPECT_EQ(saved[0].at(1).AsInt(), 9);
  }
  EXPECT_TRUE(Desktop.Shown.empty());
}

TEST_F(OfficeCommands, OutlookSaveWithoutAMailSelected) {
  // A selected item without the mail interface is treated like an empty selection.
  auto contact = Make("ContactItem");
  contact->Set("Class", 40);
  for (const auto& app : {Outlook(contact), Outlook(nullptr)}) {
    Desktop.Shown.clear();
    EXPECT_TRUE(PressAndSee(app, "Velmo.FileSave").empty());
    ExpectOneMessage("There is no mail message selected.", "Velmo Actions", MessageIcon::Information);
  }
}

TEST_F(OfficeCommands, AccessAsksWhetherTheDatabaseWasSaved) {
  auto access = [](const std::string& FullName) {
    auto app = MakeApplication("Microsoft Access", "16.0");
    auto project = Make("CurrentProject");
    project->Set("FullName", FullName);
    app->Set("CurrentProject", std::shared_ptr<hostmodel::IDispatch>(project));
    return app;
  };
  // An empty FullName means no database is open, and no question is asked.
  EXPECT_TRUE(PressAndSee(access(""), "Velmo.FileSave").empty());
  ExpectOneMessage("There is no Microsoft Access database open.", "Save to Cloud", MessageIcon::Information);

  const std::string question = "The database should be saved before uploading to cloud.\rDid you save it?";
  Desktop.Shown.clear();
  // Assigning Answers replaces the queue; answering No ends the action without a start, though the
  // question was still shown.
  Desktop.Answers = {hostmodel::MessageResult::No};
  EXPECT_TRUE(PressAndSee(access("/db/stock.accdb"), "Velmo.FileSave").empty());
  ExpectOneMessage(question, "Save to Cloud", MessageIcon::Question);
  EXPECT_EQ(Desktop.Shown[0].Buttons, hostmodel::MessageButtons::YesNo);

  Desktop.Shown.clear();
  Desktop.Answers = {hostmodel::MessageResult::Yes};
  // Answering Yes starts the save with the database's full path.
  EXPECT_EQ(PressAndSee(access("/db/stock.accdb"), "Velmo.FileSave", 1),
            std::vector<Start>{Dialogs({"/savemso5", "/db/stock.accdb"})});
  ExpectOneMessage(question, "Save to Cloud", MessageIcon::Question);
}

TEST_F(OfficeCommands, PublisherSavesFirst) {
  const std::string temp = platform::folders::temp_dir();
  auto publisher = [&](const std::string& Path, const std::string& Name, Strings* Calls) {
    auto app = MakeApplication("Microsoft Publisher", "16.0");
    auto documents = Make("Documents");
    documents->Set("Count", 1);
    auto document = Make("ActiveDocument");
    // full is shared by FullName and SaveAs, so after SaveAs the document reports its new name, as
    // a host would after saving.
    auto full = std::make_shared<std::string>(Path.empty() ? Name : Path + "/" + Name);
    document->Set("Path", Path).Set("Name", Name);
    document->On("FullName", [full](Args&, Variant& R) {
      R = Variant(*full);
      return hostmodel::S_OK;
    });
    document->On("Save", [Calls](Args&, Variant&) {
      Calls->push_back("Save");
      return hostmodel::S_OK;
    });
    document->On("SaveAs", [Calls, full](Args& A, Variant&) {
      Calls->push_back("SaveAs " + A.at(0).AsString());
      *full = A.at(0).AsString() + ".pub";
      return hostmodel::S_OK;
    });
    app->Set("Documents", std::shared_ptr<hostmodel::IDispatch>(documents))
        .Set("ActiveDocument", std::shared_ptr<hostmodel::IDispatch>(document));
    return app;
  };
  Strings calls;
  EXPECT_EQ(PressAndSee(publisher("/p", "flyer.pub", &calls), "Velmo.FileSave", 1),
            std::vector<Start>{Dialogs({"/savemso6", "/p/flyer.pub"})});
  // A publication that already has a path is only saved in place, then that path is sent.
  EXPECT_EQ(calls, Strings{"Save"});

  calls.clear();
  // A leftover file with the target name, placed to check it is deleted before SaveAs.
  std::ofstream(temp + "/Publication1.pub") << "an older copy";
  EXPECT_EQ(PressAndSee(publisher("", "Publication1", &calls), "Velmo.FileSave", 1),
            std::vector<Start>{Dialogs({"/savemso6", temp + "/Publication1.pub"})});
  // An unsaved publication is saved as its Name in the temporary folder, and the start gets
  // FullName read back afterwards, temp + "/Publication1.pub".
  EXPECT_EQ(calls, Strings{"SaveAs " + temp + "/Publication1"});
  EXPECT_FALSE(std::filesystem::exists(temp + "/Publication1.pub"));  // the old copy went first

  // A name that would leave the temporary folder is not used.
  calls.clear();
  // "../keep" would resolve outside the temporary folder: the add-in refuses without calling Save
  // or SaveAs, and the file there stays.
  std::ofstream(temp + "/../keep.pub") << "not ours";
  EXPECT_TRUE(PressAndSee(publisher("", "../keep", &calls), "Velmo.FileSave").empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(std::filesystem::exists(temp + "/../keep.pub"));
  ExpectOneMessage(kSaveFirst, "Save to Cloud", MessageIcon::Information);
}

// Where a document lives decides what locking and comments get.
TEST_F(OfficeCommands, LockAndCommentsFindTheRemoteFile) {
  const std::string home = platform::folders::home();
  // A document below "Velmo Cache" has a path there but no id in the list, so it is refused too.
  std::filesystem::create_directories(home + "/Velmo Cache/Docs");
  std::filesystem::create_directories(home + "/Velmo Cache2");
  std::filesystem::create_directories(home + "/local");
  // The cache list: the dialog's record of files it moved.
  std::ofstream(platform::folders::temp_dir() + "/Velmo.Cache.tmp", std::ios::binary)
      << "\xEF\xBB\xBF" << home << "/local/listed.docx=77\r\n"
      << home << "/local/a=b.docx=78\r\n"
      << home << "/local/zero.docx=0\r\n";

  // Lock holds the expected path and id; the same arguments must follow "/comments" for the
  // comments button.
  struct Case {
    std::string Document;
    Strings Lock;  // arguments after the verb; empty: refused
  };
  // "a=b.docx=78" shows the id is taken after the last '=', so a file name may hold '='.
  const Case cases[] = {
      {home + "/Velmo Cache/Docs/a.docx", {}},  // a path but no id
      {home + "/local/listed.docx", {home + "/local/listed.docx", "77"}},
      {home + "/local/a=b.docx", {home + "/local/a=b.docx", "78"}},
      {home + "/local/LISTED.docx", {}},   // names are compared with letter case
      {home + "/local/zero.docx", {}},     // id 0
      {home + "/local/other.docx", {}},
      {home + "/Velmo Cache2/a.docx", {}},  // not below "Velmo Cache"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Document);
    // Both buttons are pressed for each document and must agree on accepting or refusing it.
    for (const bool lock : {true, false}) {
      Desktop.Shown.clear();
      const auto starts =
          PressAndSee(Word(c.Document), lock ? "Velmo.FileLock" : "Velmo.FileComments", c.Lock.empty() ? 0 : 1);
      if (c.Lock.empty()) {
        EXPECT_TRUE(starts.empty());
        ExpectOneMessage(lock ? kLockFirst : kCommentFirst, "Velmo Actions", MessageIcon::Information);
      } else {
        Strings arguments{lock ? "/lock" : "/comments"};
        arguments.insert(arguments.end(), c.Lock.begin(), c.Lock.end());
        EXPECT_EQ(starts, std::vector<Start>{Dialogs(arguments)});
        EXPECT_TRUE(Desktop.Shown.empty());
      }
    }
  }
}

TEST_F(OfficeCommands, LockOnAMarkedDriveSendsThePathBelowTheDriveAndTheFileIndex) {
  TestDrive drive("S");
  drive.Provider.add_folder("\\Docs", 100);
  // The last number is the file index the dialog later receives, as 123 below.
  drive.Provider.add_file("\\Docs\\a.docx", "text", 123);
  drive.Provider.add_file("\\Docs\\new.docx", "text", 0);  // not uploaded yet
  drive.Mount();
  const std::string document = drive.Local("/Docs/a.docx");

  // Without the drive's atom the drive is not known, and the file is nowhere else.
  EXPECT_TRUE(PressAndSee(Word(document), "Velmo.FileLock").empty());
  ExpectOneMessage(kLockFirst, "Velmo Actions", MessageIcon::Information);

  // Once marked, the drive is known to the add-in and the same document is accepted.
  drive.Mark();
  Desktop.Shown.clear();
  EXPECT_EQ(PressAndSee(Word(document), "Velmo.FileLock", 1),
            std::vector<Start>{Dialogs({"/lock", "/Docs/a.docx", "123"})});
  EXPECT_EQ(PressAndSee(Word(document), "Velmo.FileComments", 1),
            std::vector<Start>{Dialogs({"/comments", "/Docs/a.docx", "123"})});
  EXPECT_TRUE(Desktop.Shown.empty());

  // A file with index 0 is refused like an unknown one.
  EXPECT_TRUE(PressAndSee(Word(drive.Local("/Docs/new.docx")), "Velmo.FileLock").empty());
  ExpectOneMessage(kLockFirst, "Velmo Actions", MessageIcon::Information);
}

TEST_F(OfficeCommands, ShareFromAMailBeingWrittenNamesItsEditorWindow) {
  // The expected "512" is 0x200 in decimal: the child " _WwG " padded with spaces is chosen over
  // the exact "_WwG" at 0x300, and the RichEdit child is passed over.
  Desktop.Children[Desktop.Foreground] = {{0x100, "RichEdit"}, {0x200, " _WwG "}, {0x300, "_WwG"}};
  // Share buttons pass flag 0 and upload buttons 1; the Inline variants give the same arguments,
  // ending in an empty one.
  const std::pair<const char*, const char*> buttons[] = {
      {"Velmo.FileShare", "0"}, {"Velmo.FileUpload", "1"}, {"Velmo.FileShare.Inline", "0"},
      {"Velmo.FileUpload.Inline", "1"}};
  for (const auto& [button, flag] : buttons)
    EXPECT_EQ(PressAndSee(MakeApplication("Outlook", "16.0"), button, 1),
              std::vector<Start>{Dialogs({"/openmso3", "512", flag, ""})})
        << button;
  EXPECT_TRUE(Desktop.Shown.empty());

  Desktop.Children.clear();
  // Without those child windows the share is refused with a warning.
  EXPECT_TRUE(PressAndSee(MakeApplication("Outlook", "16.0"), "Velmo.FileShare").empty());
  ExpectOneMessage("Could not find Outlook message window.", "Velmo Actions", MessageIcon::Warning);
}

TEST_F(OfficeCommands, BackupStartsTheMailBackupTool) {
  InstallFakeProgram(Folder(), "Velmo.MailBackup");
  // This button starts Velmo.MailBackup with "/mso" instead of the dialog.
  EXPECT_EQ(PressAndSee(MakeApplication("Outlook", "16.0"), "Velmo.MailBackup", 1),
            (std::vector<Start>{Start{"Velmo.MailBackup", {"/mso"}}}));
  // Unknown ids and exact letter case: nothing.
  EXPECT_TRUE(PressAndSee(MakeApplication("Outlook", "16.0"), "velmo.mailbackup").empty());
  EXPECT_TRUE(PressAndSee(MakeApplication("Outlook", "16.0"), "Velmo.Unknown").empty());
  EXPECT_TRUE(Desktop.Shown.empty());
}

TEST_F(OfficeCommands, AMissingDialogProgramIsNamedWithItsPath) {
  // With the dialog link gone, the message must name the full path the add-in tried.
  std::filesystem::remove(Dialog);
  auto addin = Connect(MakeApplication("Microsoft Word", "16.0"));
  EXPECT_EQ(Press(*addin, "Velmo.FileOpen"), hostmodel::S_OK);
  ExpectOneMessage("Could not find Velmo.Dialog.exe application.\r\nFile path: " + Dialog, "Velmo Actions",
                   MessageIcon::Information);

  // A file that cannot be run: the system's reason and its code.
  std::ofstream(Dialog) << "not a program";
  // The file exists but cannot be executed, so the start itself fails, and that is reported with a
  // Warning icon rather than Information.
  std::filesystem::permissions(Dialog, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Desktop.Shown.clear();
  EXPECT_EQ(Press(*addin, "Velmo.FileOpen"), hostmodel::S_OK);
  ASSERT_EQ(Desktop.Shown.size(), 1u);
  EXPECT_NE(Desktop.Shown[0].Text.find("\r\nError code: "), std::string::npos) << Desktop.Shown[0].Text;
  EXPECT_EQ(Desktop.Shown[0].Icon, MessageIcon::Warning);
}

// Properties a host fails to answer end the action without an error reaching the host.
TEST_F(OfficeCommands, HostFailuresStayInside) {
  auto app = MakeApplication("Microsoft Word", "16.0");
  // Fail defaults to E_FAIL; both presses must still return S_OK to the host.
  app->Fail("Documents").Fail("ActiveDocument");
  auto addin = Connect(app);
  EXPECT_EQ(Press(*addin, "Velmo.FileLock"), hostmodel::S_OK);
  EXPECT_EQ(Press(*addin, "Velmo.FileSave"), hostmodel::S_OK);
  auto control = Make("Control");
  control->Fail("Id");
  Args args{Variant(std::shared_ptr<hostmodel::IDispatch>(control))};
  // OnAction with a control whose Id fails, and then with no arguments at all, must also return
  // S_OK.
  EXPECT_EQ(addin->Invoke("OnAction", hostmodel::InvokeKind::Method, args, nullptr), hostmodel::S_OK);
  Args none;
  EXPECT_EQ(addin->Invoke("OnAction", hostmodel::InvokeKind::Method, none, nullptr), hostmodel::S_OK);
}

}  // namespace
}  // namespace fake_host
