// The open/save dialog's transfers against the local service, with a recording double of
// the caller application: downloads handed to the caller, uploads with replace, tags,
// metadata and lock action, sharing, the attach-mode file, and names the service hands
// out that are no plain file names.
#include "dialog/tests/caller_double.h"
#include "dialog/tests/dialog_test_fixture.h"
#include "platform/tests/process_test_support.h"

#include "client/ui/smart_button.h"
#include "dialog/progress_form.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dialog_test {
namespace {

namespace fs = std::filesystem;

// Each test here runs against a RecordingCaller installed as the caller application, so every
// hand-off the dialog makes to the caller becomes an entry in caller->calls instead of a real
// program start, drop or automation call.
class TransferTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    caller = std::make_shared<RecordingCaller>();
    SetCallerApplication(caller);
  }
  // The caller is unset before the base teardown destroys the dialog, so the next test never
  // inherits this test's recording double.
  void TearDown() override {
    SetCallerApplication(nullptr);
    DialogTest::TearDown();
  }
  // Selects the row of Name and presses the OK button (Sender: btOk or a menu item).
  void Press(const std::string& Name, QObject* Sender = nullptr) {
    // An empty Name presses OK on whatever is already selected. An unknown name makes Row return
    // -1, and the ASSERT then ends only this helper, not the calling test.
    if (!Name.empty()) {
      const int row = Row(Name);
      ASSERT_GE(row, 0) << Name << " not among " << ::testing::PrintToString(Names());
      dialog->FolderView->SelectItem(row);
    }
    // Passing the sender lets one helper stand for every button or menu item that shares
    // btOkClick. For example, btSaveLock makes the save also lock the file, and btSaveShare makes
    // it share.
    dialog->btOkClick(Sender ? Sender : dialog->btOk);
  }
  // Adds Name's row to the selection.
  void AlsoSelect(const std::string& Name) {
    // Select together with Rows extends the selection kept by the details view's selection model
    // without clearing it. That is what makes a multi-row selection for GetSelectedIds.
    QTreeView* view = dialog->FolderView->DetailsView();
    view->selectionModel()->select(view->model()->index(Row(Name), 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Writes Content to a file named Name in the test directory Folder and returns its full path.
  // The save-mode command lines take this path as the document to upload.
  std::string Local(const std::string& Folder, const std::string& Name, const std::string& Content) {
    const std::string path = tarvik_test::TestDir(Folder) + "/" + Name;
    std::ofstream(path) << Content;
    return path;
  }
  std::shared_ptr<RecordingCaller> caller;
};

// The verb /openmso0 stands for a Word caller. The file lands in TempFolder() under its cloud
// name, the caller is told to start winword.exe with it, and the download cache maps that local
// path back to the item id.
TEST_F(TransferTest, OpenForWordDownloadsToTheTemporaryFolderAndStartsWord) {
  const int64_t id = File(0, "word-doc.docx", "document body");
  auto& d = Open({"/openmso0"});
  Press("word-doc.docx");
  const std::string path = TempFolder() + "word-doc.docx";
  EXPECT_EQ(process_test::read_file(path), "document body");
  ASSERT_EQ(caller->calls.size(), 1u);
  EXPECT_EQ(caller->calls[0], (RecordingCaller::Call{"start", {"winword.exe", path}}));
  EXPECT_EQ(FindCacheEntry(path), std::to_string(id));
  EXPECT_FALSE(d.isVisible()) << "a completed transfer closes the dialog";
}

// /openmso1 starts excel.exe with "/e" before the path. In the second block the caller's own
// program takes precedence: a CurrentAppName ending in soffice.bin is turned into the soffice
// launcher in the same directory.
TEST_F(TransferTest, TheCallersProgramTakesTheDownloadedFile) {
  File(0, "book.xlsx", "cells");
  File(0, "report.docx", "words");
  {
    Open({"/openmso1"});
    Press("book.xlsx");
    ASSERT_EQ(caller->calls.size(), 1u);
    EXPECT_EQ(caller->calls[0], (RecordingCaller::Call{"start", {"excel.exe", "/e", TempFolder() + "book.xlsx"}}));
  }
  {
    // Whoever called: with the office program's binary in front, its launcher beside it.
    caller->calls.clear();
    auto& d = Open({"/openmso0"});
    d.CurrentAppName = "/opt/office/program/soffice.bin";
    Press("report.docx");
    ASSERT_EQ(caller->calls.size(), 1u);
    EXPECT_EQ(caller->calls[0],
              (RecordingCaller::Call{"start", {"/opt/office/program/soffice", TempFolder() + "report.docx"}}));
  }
}

// /openmso4 with a window argument makes the dialog drop the downloaded path into that window
// ("777") instead of starting a program. No cache entry is written for drops.
TEST_F(TransferTest, MailProgramsGetTheFileDroppedIntoTheirWindow) {
  const int64_t id = File(0, "mail-attach.pdf", "pdf");
  auto& d = Open({"/openmso4", "777"});
  Press("mail-attach.pdf");
  ASSERT_EQ(caller->calls.size(), 1u);
  EXPECT_EQ(caller->calls[0], (RecordingCaller::Call{"drop", {"777", TempFolder() + "mail-attach.pdf"}}));
  EXPECT_EQ(FindCacheEntry(TempFolder() + "mail-attach.pdf"), "") << "mail drops are not recorded";
  EXPECT_FALSE(d.isVisible());
  (void)id;
}

// With no verb the caller is unknown. The target folder comes from the BrowseTargetFolder hook,
// and an existing local file of the same name triggers the replace question. The first pass
// answers No: no GetFile request is sent and the dialog stays open for another try.
TEST_F(TransferTest, UnknownCallerChoosesAFolderAndIsAskedBeforeAFileIsReplaced) {
  File(0, "notes.txt", "from the cloud");
  const std::string folder = tarvik_test::TestDir("pick");
  const std::string local = folder + "/notes.txt";
  std::ofstream(local) << "mine";
  int browsed = 0;
  DialogHooks().BrowseTargetFolder = [&](QWidget*) {
    ++browsed;
    return folder;
  };
  auto& d = Open({});
  prompts->answer_message(platform::MessageResult::No);
  Press("notes.txt");
  EXPECT_EQ(browsed, 1);
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].text,
            "This folder already contains a file named \"notes.txt\".\r\n\r\nWould you like to replace the existing file?");
  EXPECT_EQ(process_test::read_file(local), "mine") << "No keeps the local file";
  EXPECT_TRUE(svc->log().entries_for("GetFile").empty());
  EXPECT_TRUE(d.isVisible());

  // Yes overwrites the local file and hands its path to the caller as "open".
  prompts->answer_message(platform::MessageResult::Yes);
  Press("notes.txt");
  EXPECT_EQ(process_test::read_file(local), "from the cloud");
  ASSERT_EQ(caller->calls.size(), 1u);
  EXPECT_EQ(caller->calls[0], (RecordingCaller::Call{"open", {local}}));

  // Choosing no folder ends the transfer.
  DialogHooks().BrowseTargetFolder = [](QWidget*) { return std::string(); };
  // The GetFile count stays at 1, from the Yes pass above. That proves an empty folder choice
  // stops before any request is made.
  auto& again = Open({});
  Press("notes.txt");
  EXPECT_TRUE(again.isVisible());
  EXPECT_EQ(svc->log().entries_for("GetFile").size(), 1u);
}

// The target path is a symlink that points outside the chosen folder. After Yes, the link itself
// must be replaced by a regular file holding the cloud content, and the linked file must keep
// "keep me".
TEST_F(TransferTest, ALinkInPlaceOfTheTargetIsReplacedNotFollowed) {
  File(0, "linked.txt", "cloud");
  const std::string folder = tarvik_test::TestDir("links");
  const std::string outside = tarvik_test::TestDir("outside") + "/victim.txt";
  std::ofstream(outside) << "keep me";
  fs::create_symlink(outside, folder + "/linked.txt");
  DialogHooks().BrowseTargetFolder = [&](QWidget*) { return folder; };
  Open({});
  prompts->answer_message(platform::MessageResult::Yes);
  Press("linked.txt");
  EXPECT_EQ(process_test::read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(folder + "/linked.txt"));
  EXPECT_EQ(process_test::read_file(folder + "/linked.txt"), "cloud");
}

// One prompt per file, containing "is not started", replaces any hand-off to the caller.
// disguised.txt checks that content, not only the extension, decides whether a file counts as
// runnable.
TEST_F(TransferTest, ProgramsAndScriptsAreDownloadedButNeverStarted) {
  File(0, "setup.sh", "#!/bin/sh\necho hi\n");
  File(0, "app.desktop", "[Desktop Entry]\nType=Application\nExec=sh\n");
  File(0, "disguised.txt", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'));
  const std::string folder = tarvik_test::TestDir("runnable");
  DialogHooks().BrowseTargetFolder = [&](QWidget*) { return folder; };
  for (const std::string name : {"setup.sh", "app.desktop", "disguised.txt"}) {
    SCOPED_TRACE(name);
    Open({});
    const size_t before = prompts->calls().size();
    Press(name);
    EXPECT_TRUE(fs::exists(folder + "/" + name));
    EXPECT_TRUE(caller->calls.empty()) << "never handed to the desktop";
    ASSERT_EQ(prompts->calls().size(), before + 1);
    EXPECT_NE(prompts->calls().back().text.find("is not started"), std::string::npos);
  }
}

// Each name holds a path separator or is "..". The check runs before any GetFile request and shows
// one "not a plain file name" prompt. Each item is removed from the service after its pass, so it
// is not listed in the next iteration.
TEST_F(TransferTest, NamesThatAreNoPlainFileNamesAreRefused) {
  for (const std::string name : {"../escape.txt", "a/b.txt", "..", "back\\slash"}) {
    SCOPED_TRACE(name);
    const int64_t id = File(0, name, "hostile");
    auto& d = Open({"/openmso4", "55"});
    const size_t before = prompts->calls().size();
    Press(name);
    EXPECT_TRUE(svc->log().entries_for("GetFile").empty());
    ASSERT_EQ(prompts->calls().size(), before + 1);
    EXPECT_NE(prompts->calls().back().text.find("not a plain file name"), std::string::npos);
    EXPECT_TRUE(caller->calls.empty());
    EXPECT_TRUE(d.isVisible());
    svc->files().remove(id);
  }
  // Two levels above the temporary folder is where "../escape.txt" could have landed if it had
  // been joined as a path.
  EXPECT_FALSE(fs::exists(fs::path(TempFolder()).parent_path().parent_path() / "escape.txt"));
}

// FileTags key "0" holds the plain tags. Any other key, "7" here, is a classification line that is
// sent as "key=value" metadata.
TEST_F(TransferTest, SaveReplacesTheSelectedFileWithTagsMetadataAndLock) {
  const int64_t old = File(0, "report.docx", "old");
  const std::string local = Local("save", "report.docx", "new content");
  auto& d = Open({"/savemso0", local});
  d.FolderView->SelectItem(Row("report.docx"));
  d.FileTags.SetValue("0", "plain tag");
  d.FileTags.SetValue("7", "Secret");

  // Refusing the replace question sends nothing.
  prompts->answer_message(platform::MessageResult::No);
  // btSaveLock as the sender makes this Save & Lock. The selected row's name matches the local
  // file, so the replace question comes first.
  d.btOkClick(d.btSaveLock);
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].text,
            "This folder already contains a file named \"report.docx\".\r\n\r\nWould you like to replace the existing file?");
  EXPECT_TRUE(svc->log().entries_for("doInitUpload").empty());
  EXPECT_EQ(d.FileTags.Value("0"), "plain tag") << "the plain tags stay for the next try";

  // Once Yes is given the upload goes ahead, and only then is doInitUpload logged.
  prompts->answer_message(platform::MessageResult::Yes);
  d.btOkClick(d.btSaveLock);
  const auto init = svc->log().entries_for("doInitUpload");
  ASSERT_EQ(init.size(), 1u);
  // The upload arguments are joined with "|" so that their order can be checked by prefix. The
  // empty field between the name and "plain tag" is the description.
  const std::string args = [&] {
    std::string all;
    for (const auto& a : init[0].arguments) all += a + "|";
    return all;
  }();
  EXPECT_EQ(args.rfind("report.docx||plain tag|0|", 0), 0u) << "name, description, plain tags, folder: " << args;
  EXPECT_NE(args.find("|7=Secret"), std::string::npos) << "the classification lines go as metadata: " << args;
  EXPECT_EQ(args.find("0=plain tag"), std::string::npos) << "the plain tags are no metadata line";
  // The upload replaced the existing item rather than making a new one. Its content, its fi_tags
  // entry and its locker all belong to the old id, and the local path is cached under that id.
  const auto item = svc->files().item(old);
  ASSERT_TRUE(item);
  EXPECT_NE(std::find(item->extra.begin(), item->extra.end(), std::make_pair(std::string("fi_tags"), std::string("plain tag"))),
            item->extra.end());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(old).string()), "new content");
  EXPECT_EQ(item->locker, alice.id) << "Save && Lock locks the saved file";
  EXPECT_EQ(d.FileTags.Value("0"), "plain tag");
  EXPECT_EQ(FindCacheEntry(local), std::to_string(old));
  EXPECT_TRUE(caller->calls.empty()) << "same name: nothing to save again";
  EXPECT_FALSE(d.isVisible());
}

// The metadata name "Secret level" is what fills cbClassification, so it must be registered before
// Open builds the combo box.
TEST_F(TransferTest, TagsTypedAndSavedAtOnceAreTheTagsSent) {
  svc->records().metadata.add_name("0", "7", "Secret level");
  const std::string local = Local("tags", "plan.docx", "plan");
  auto& d = Open({"/savemso0", local});
  const int secret = d.cbClassification->findText("Secret level");
  ASSERT_GE(secret, 0);
  d.cbClassification->setCurrentIndex(secret);
  // Typed into the field, then "Save" at once: the button takes no focus, so the field
  // is never left.
  QTest::keyClicks(d.edTags, " Top ");
  d.btOk->click();
  const auto init = svc->log().entries_for("doInitUpload");
  ASSERT_EQ(init.size(), 1u);
  std::string args;
  for (const auto& a : init[0].arguments) args += a + "|";
  EXPECT_NE(args.find("|7=Top"), std::string::npos) << "the classification line, trimmed: " << args;
}

// Typing "Report 2" with no extension gives back "Report 2.docx": the dialog restores the local
// file's extension.
TEST_F(TransferTest, SavingUnderANewNameMakesTheCallerSaveItsDocumentAgain) {
  const std::string local = Local("rename", "Report.docx", "doc");
  auto& d = Open({"/savemso0", local});
  d.edName->setText("Report 2");
  EXPECT_EQ(d.edName->text(), "Report 2.docx");
  // A changed name makes the caller save its document again under the new path in the same
  // directory (the "msoffice" call with "1", the old path and the new path). The cache entry is
  // keyed by the new path.
  d.btOkClick(d.btOk);
  const std::string renamed = fs::path(local).parent_path().string() + "/Report 2.docx";
  ASSERT_EQ(caller->calls.size(), 1u);
  EXPECT_EQ(caller->calls[0], (RecordingCaller::Call{"msoffice", {"1", local, renamed}}));
  const std::string id = FindCacheEntry(renamed);
  ASSERT_FALSE(id.empty());
  const auto item = svc->files().item(std::stoll(id));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "Report 2.docx");
  EXPECT_FALSE(d.isVisible());

  // OpenOffice callers are asked through their own automation.
  caller->calls.clear();
  const std::string odt = Local("rename", "Letter.odt", "odt");
  // /saveooo0 routes the same re-save to the caller's "openoffice" call instead of "msoffice".
  auto& w = Open({"/saveooo0", odt});
  w.edName->setText("Letter 2");
  w.btOkClick(w.btOk);
  ASSERT_EQ(caller->calls.size(), 1u);
  EXPECT_EQ(caller->calls[0].what, "openoffice");
}

// The hook stands in for the share form. It records the file list it was given and accepts with a
// default choice.
TEST_F(TransferTest, SaveAndShareUploadsThenPutsTheLinkOnTheClipboard) {
  File(0, "shared.txt", "listed");
  const std::string local = Local("share", "fresh.txt", "fresh");
  std::string shownList;
  DialogHooks().ShareLinkForm = [&](const TShareLinkFormArgs& Args) -> std::optional<TShareLinkChoice> {
    shownList = Args.FileList;
    EXPECT_TRUE(Args.HasFile);
    return TShareLinkChoice{};
  };
  // The clipboard is cleared so that the prefix check below can only pass on a link written by
  // this save.
  QGuiApplication::clipboard()->clear();
  auto& d = Open({"/savemso0", local});
  d.FolderView->SelectItem(Row("shared.txt"));
  d.btOkClick(d.btSaveShare);
  EXPECT_EQ(shownList, "fresh.txt") << "the uploaded file is shared, not the selected row";
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), 1u);
  const std::string clip = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_EQ(clip.rfind("fresh.txt - ", 0), 0u) << clip;
  EXPECT_EQ(prompts->calls().back().text, "The shared link has been copied to the clipboard.");
  EXPECT_FALSE(d.isVisible());
}

// /openmso3 with window 4242 is the mail case. "0" opens it in share mode, and the default OK
// action is Share.
TEST_F(TransferTest, SharingFromAMailTypesTheLinksOrFallsBackToTheClipboard) {
  const int64_t a = File(0, "a.pdf", "a");
  const int64_t b = File(0, "b.pdf", "b");
  DialogHooks().ShareLinkForm = [&](const TShareLinkFormArgs& Args) -> std::optional<TShareLinkChoice> {
    EXPECT_EQ(Args.FileList, "a.pdf\r\nb.pdf\r\n");
    return TShareLinkChoice{};
  };
  caller->insertLinks = true;
  auto& d = Open({"/openmso3", "4242", "0"});
  d.FolderView->SelectItem(Row("a.pdf"));
  AlsoSelect("b.pdf");
  // GetSelectedIds lists the ids in row order, each followed by a comma, so two rows give "a,b,".
  EXPECT_EQ(d.GetSelectedIds(), std::to_string(a) + "," + std::to_string(b) + ",");
  const size_t boxes = prompts->calls().size();
  d.btOkClick(d.btOk);  // "Share", the default item
  ASSERT_EQ(caller->calls.size(), 1u);
  EXPECT_EQ(caller->calls[0].what, "links");
  EXPECT_EQ(caller->calls[0].arguments.size(), 3u) << "the window and two links";
  EXPECT_EQ(prompts->calls().size(), boxes) << "typed into the mail: no box";
  EXPECT_FALSE(d.isVisible());

  // Word not reachable: the clipboard and the box with the plural wording.
  caller->calls.clear();
  // With insertLinks false the caller cannot type the links into the mail. The links go to the
  // clipboard, and the box uses the plural wording because there are two.
  caller->insertLinks = false;
  auto& again = Open({"/openmso3", "4242", "0"});
  again.FolderView->SelectItem(Row("a.pdf"));
  AlsoSelect("b.pdf");
  again.btOkClick(again.btOk);
  EXPECT_EQ(prompts->calls().back().text, "The shared links were copied to the clipboard.");
  const std::string clip = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_NE(clip.find("a.pdf - "), std::string::npos);
  EXPECT_NE(clip.find("b.pdf - "), std::string::npos);
}

// The "1" form of /openmso3 is attach mode with a local file. After a successful upload, that file
// is deleted only if it lies in TempFolder().
TEST_F(TransferTest, AttachModeDeletesOnlyAnUploadedFileOfThePrivateTemporaryFolder) {
  // Not uploaded: the file stays.
  const std::string kept = TempFolder() + "attach-kept.pdf";
  std::ofstream(kept) << "pdf";
  Open({"/openmso3", "99", "1", kept});
  dialog->close();
  EXPECT_TRUE(fs::exists(kept));

  // Uploaded from the temporary folder: gone once the dialog closes.
  const std::string temp = TempFolder() + "attach-sent.pdf";
  std::ofstream(temp) << "pdf";
  auto& d = Open({"/openmso3", "99", "1", temp});
  // edName shows the attach file without its extension. The upload below still stores it as
  // attach-sent.pdf.
  EXPECT_EQ(d.edName->text(), "attach-sent");
  d.btOkClick(d.btOk);
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), 1u);
  bool found = false;
  for (const auto& item : svc->files().all()) found = found || item.name == "attach-sent.pdf";
  EXPECT_TRUE(found) << "uploaded under the name shown, its extension restored";
  EXPECT_FALSE(fs::exists(temp));

  // Uploaded from elsewhere: the file is not ours to delete.
  const std::string outside = Local("attach", "attach-elsewhere.pdf", "pdf");
  auto& e = Open({"/openmso3", "99", "1", outside});
  e.btOkClick(e.btOk);
  // The count is cumulative, so 2 means this third dialog uploaded once, just like the second.
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), 2u);
  EXPECT_TRUE(fs::exists(outside));
}

// Closing after a failed share would take the error away with the dialog: it stays open.
TEST_F(TransferTest, AFailedShareLeavesTheDialogOpenWithTheProgressWindowUp) {
  File(0, "a.pdf", "a");
  DialogHooks().ShareLinkForm = [](const TShareLinkFormArgs&) -> std::optional<TShareLinkChoice> {
    return TShareLinkChoice{};
  };
  // The fault makes getFileURL fail with an API error. The text "Sharing is switched off" has to
  // reach the progress window's status box.
  svc->faults().add("getFileURL", {testservice::Fault::api_error("error", "Sharing is switched off")});
  auto& d = Open({"/openmso3", "4242", "0"});
  Press("a.pdf");  // "Share", the default item
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(caller->calls.empty());
  ASSERT_TRUE(d.ProgressForm);
  EXPECT_TRUE(d.ProgressForm->isVisible());
  EXPECT_NE(d.ProgressForm->edStatus->toPlainText().toStdString().find("Sharing is switched off"), std::string::npos);
}

// A 404 on the GET of GetFile fails the download. The dialog must be enabled again, stay visible
// and keep the progress window showing the failure.
TEST_F(TransferTest, AFailedDownloadLeavesTheDialogOpenWithTheProgressWindowUp) {
  File(0, "broken.docx", "x");
  svc->faults().add("GetFile", {testservice::Fault::provider_error(404, "Storage is away")}, "GET");
  auto& d = Open({"/openmso0"});
  Press("broken.docx");
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(d.isEnabled()) << "the dialog is enabled again after the call";
  EXPECT_TRUE(caller->calls.empty());
  ASSERT_TRUE(d.ProgressForm);
  EXPECT_TRUE(d.ProgressForm->isVisible()) << "the failure stays up for the user to read";
}

}  // namespace
}  // namespace dialog_test
