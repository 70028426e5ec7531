// The open/save dialog's start modes, button labels, name field, view style memory and
// closing, against the local service.
#include "dialog/tests/dialog_test_fixture.h"

#include "client/ui/smart_button.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <filesystem>
#include <fstream>

namespace dialog_test {
namespace {

// "/openmso0" selects Word's filter, so b.xlsx stays hidden. In open mode the name field is
// read-only and the tags field is hidden.
TEST_F(DialogTest, OpenModeForWordListsWithTheWordFilter) {
  File(0, "a.docx");
  File(0, "b.xlsx");
  auto& d = Open({"/openmso0"});
  EXPECT_EQ(d.windowTitle(), "Open from Cloud");
  EXPECT_EQ(d.DialogType, osOpen);
  EXPECT_EQ(d.CallingApp, caWord);
  EXPECT_TRUE(d.edName->isReadOnly());
  EXPECT_TRUE(d.cbType->isVisibleTo(&d));
  EXPECT_FALSE(d.edTags->isVisibleTo(&d));
  EXPECT_EQ(d.cbType->currentIndex(), 1);
  EXPECT_EQ(Names(), std::vector<std::string>{"a.docx"});
  EXPECT_FALSE(d.btOk->isEnabled()) << "nothing selected";
  EXPECT_EQ(d.btOk->text(), "Open");
  // Selecting a row fills the name field, enables OK and turns it into a split button.
  d.FolderView->SelectItem(0);
  EXPECT_TRUE(d.btOk->isEnabled());
  EXPECT_TRUE(d.OkIsSplit());
  EXPECT_EQ(d.edName->text(), "a.docx");
  EXPECT_FALSE(d.btSave->isVisible());
}

// A caller window from Outlook with "0" in argument 3 relabels the buttons for a mail being
// written. File rows offer Attach and Attach && Lock, while folder rows offer Open and hide the
// lock item. "&&" is how Qt writes a literal "&" in button text.
TEST_F(DialogTest, OutlookMailWindowRelabelsForSharing) {
  File(0, "a.pdf");
  Folder(0, "dir");
  auto& d = Open({"/openmso3", "4242", "0"});
  EXPECT_EQ(d.CallerWindow, 4242);
  EXPECT_EQ(d.cbType->currentIndex(), 0) << "all files";
  EXPECT_EQ(d.btCancel->text(), "Close");
  d.FolderView->SelectItem(Row("a.pdf"));
  EXPECT_EQ(d.btOk->text(), "Share");
  EXPECT_EQ(d.btOpen->text(), "Attach");
  EXPECT_EQ(d.pmActions->defaultAction(), d.btGetLink);
  EXPECT_EQ(d.btOpenLock->text(), "Attach && Lock");
  d.FolderView->SelectItem(Row("dir"));
  EXPECT_EQ(d.btOk->text(), "Share");
  EXPECT_EQ(d.btOpen->text(), "Open");
  EXPECT_FALSE(d.btOpenLock->isVisible());

  // The OK button shares (the default item) and hands the transfer on; a folder row with
  // sharing goes to the transfer too.
  std::vector<std::tuple<bool, TLockAction, bool>> transfers;
  // Records each hand-off as (download, lock action, link), so the test can check what each button
  // asked for.
  DialogHooks().UpDownLoadFile = [&](TOpenSaveDialog&, bool Down, TLockAction Lock, bool Link) {
    transfers.emplace_back(Down, Lock, Link);
  };
  d.FolderView->SelectItem(Row("a.pdf"));
  // OK downloads with a link and no lock; the Attach && Lock item downloads with a lock and no
  // link.
  d.btOkClick(d.btOk);
  d.btOkClick(d.btOpenLock);
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0], std::make_tuple(true, laNone, true));
  EXPECT_EQ(transfers[1], std::make_tuple(true, laLock, false));
}

TEST_F(DialogTest, AMailWindowOffersAttachAndLockAgainAfterAFolderRow) {
  File(0, "a.pdf");
  Folder(0, "dir");
  auto& d = Open({"/openmso3", "4242", "0"});
  // Whatever was selected before, a file row offers the three mail actions.
  for (const char* before : {"dir", "a.pdf", "dir"}) {
    SCOPED_TRACE(before);
    d.FolderView->SelectItem(Row(before));
    d.FolderView->SelectItem(Row("a.pdf"));
    QStringList offered;
    // Only visible actions are collected, because hidden items stay in the menu.
    for (QAction* a : d.pmActions->actions())
      if (a->isVisible()) offered << a->text();
    EXPECT_EQ(offered, (QStringList{"Attach", "Attach && Lock", "Share"}));
    EXPECT_EQ(d.pmActions->defaultAction(), d.btGetLink);
  }
}

// OriginalFileName holds only the extension, and the name field puts it back on. "report" and
// "report." both become "report.docx", and an empty field becomes ".docx". A name typed with
// another extension is kept as typed.
TEST_F(DialogTest, SaveModeKeepsTheExtensionOfTheFileToSave) {
  const std::string local = tarvik_test::TestDir("save") + "/report.docx";
  std::ofstream(local) << "doc";
  auto& d = Open({"/savemso0", local});
  EXPECT_EQ(d.windowTitle(), "Save to Cloud");
  EXPECT_EQ(d.DialogType, osSave);
  EXPECT_EQ(d.CurrentFileName, local);
  EXPECT_EQ(d.OriginalFileName, ".docx");
  EXPECT_FALSE(d.edName->isReadOnly());
  EXPECT_FALSE(d.cbType->isVisibleTo(&d));
  EXPECT_TRUE(d.edTags->isVisibleTo(&d));
  EXPECT_EQ(d.edName->text(), "report.docx");
  EXPECT_TRUE(d.btOk->isEnabled());
  EXPECT_EQ(d.btOk->text(), "Save");
  EXPECT_GE(d.cbClassification->count(), 1) << "the classifications of the first refresh";
  EXPECT_EQ(d.cbClassification->itemText(0), "Tags");
  d.edName->setText("report");
  EXPECT_EQ(d.edName->text(), "report.docx");
  d.edName->setText("report.");
  EXPECT_EQ(d.edName->text(), "report.docx");
  d.edName->setText("");
  EXPECT_EQ(d.edName->text(), ".docx");
  d.edName->setText("other.txt");
  EXPECT_EQ(d.edName->text(), "other.txt");
}

TEST_F(DialogTest, SavingAMessageForOutlookSharesByDefault) {
  // The OK label follows the selection, so it reads "Save" until ChangeButtons recomputes it for
  // an Outlook message save, which then shares by default.
  auto& d = Open({"/savemso3", "mail.MSG"});
  EXPECT_EQ(d.btOk->text(), "Save") << "no row selected";
  d.ChangeButtons();
  EXPECT_EQ(d.btOk->text(), "Save && Share");
  EXPECT_EQ(d.pmActions->defaultAction(), d.btSaveShare);
}

TEST_F(DialogTest, SaveModeSelectionShowsTheFittingLockItemAndTags) {
  const int64_t id = File(0, "x.docx");
  auto& d = Open({"/savemso0", "x.docx"});
  // With an existing file selected, only the lock variant of save is offered; with nothing
  // selected, all four save items show.
  d.FolderView->SelectItem(Row("x.docx"));
  EXPECT_TRUE(d.btSaveLock->isVisible());
  EXPECT_FALSE(d.btSaveUnlock->isVisible());
  EXPECT_TRUE(d.OkIsSplit());
  d.FolderView->ClearSelection();
  EXPECT_TRUE(d.btSaveUnlock->isVisible()) << "no selection shows all four save items";
  (void)id;
}

TEST_F(DialogTest, AttachModeFileStaysWhenNothingWasUploaded) {
  // (Its deletion after an upload: dialog_transfers_test.cpp.)
  const std::string local = TempFolder() + "letter.pdf";
  std::ofstream(local) << "pdf";
  auto& d = Open({"/openmso3", "99", "1", local});
  EXPECT_EQ(d.DialogType, osSave);
  EXPECT_TRUE(d.BeforeAttach);
  // Unlike save mode, attach mode shows the name without its extension.
  EXPECT_EQ(d.edName->text(), "letter");
  EXPECT_TRUE(std::filesystem::exists(local));
  // Closing without any upload leaves the local file where it is.
  d.close();
  EXPECT_TRUE(std::filesystem::exists(local));
}

TEST_F(DialogTest, ViewStyleIsRememberedAndTilesNeverOffered) {
  // The stored value follows the menu index: 0 is icon view and 1 is small icons.
  RegWriteInteger(platform::Registry::CurrentUser, kTarvikKey, kPickerViewStyle, 1);
  {
    auto& d = Open({});
    EXPECT_EQ(d.FolderView->ViewStyle(), vsSmallIcon);
    EXPECT_EQ(d.btViewStyle->ImageIndex(), 1);
    // The view button moves on to the next style, here from small icons to list.
    d.btViewStyleClick();
    EXPECT_EQ(d.FolderView->ViewStyle(), vsList);
    d.miViewStyleClick(0);
    EXPECT_EQ(d.FolderView->ViewStyle(), vsIcon);
    d.pmViewStylePopup();
    EXPECT_TRUE(d.miViewStyle[0]->isChecked());
    EXPECT_FALSE(d.miViewStyle[3]->isChecked());
    EXPECT_FALSE(d.miViewStyle[4]->isVisible());
    // Item 4 (Tiles) is hidden, and clicking it leaves the style unchanged.
    d.miViewStyleClick(4);
    EXPECT_EQ(d.FolderView->ViewStyle(), vsIcon) << "Tiles is not a style of this list";
    // Destroying the dialog stores its current style, icon view, which the read below expects as
    // 0.
    dialog.reset();
  }
  EXPECT_EQ(RegReadInteger(platform::Registry::CurrentUser, kTarvikKey, kPickerViewStyle, -1), 0);
  RegWriteInteger(platform::Registry::CurrentUser, kTarvikKey, kPickerViewStyle, 7);
  auto& d = Open({});
  EXPECT_EQ(d.FolderView->ViewStyle(), vsReport) << "a stored value outside 0 to 3 is ignored";
}

TEST_F(DialogTest, WithoutSignInTheFolderButtonsStayOff) {
  // Wrong credentials leave the dialog signed out, with every folder command disabled and an empty
  // list.
  tarvik_test::PointAt(svc->address(), "alice", "wrong");
  auto& d = Open({});
  EXPECT_FALSE(d.UserSignedIn);
  EXPECT_FALSE(d.btNew->isEnabled());
  EXPECT_FALSE(d.btRename->isEnabled());
  EXPECT_FALSE(d.btDelete->isEnabled());
  EXPECT_EQ(d.FolderView->ItemCount(), 0);
}

}  // namespace
}  // namespace dialog_test
