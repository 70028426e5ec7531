// Browsing the test service's folders in the open/save dialog: listing, paging with
// "Show more", the type filter, the order, the address bar and its menus, and creating,
// renaming and deleting items.
#include "dialog/smart_path.h"
#include "dialog/tests/dialog_test_fixture.h"

#include "client/ui/file_attributes_form.h"
#include "client/ui/smart_button.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <fstream>

namespace dialog_test {
namespace {

// Builds a list entry; size "0" and a fixed time are the defaults for tests that don't care.
TItemInfo Item(const std::string& Name, TCloudItemType Kind, const std::string& Size = "0",
               const std::string& Time = "2024-01-01 10:00:00") {
  TItemInfo i;
  i.Name = Name;
  i.Kind = Kind;
  i.Size = Size;
  i.LastWriteTime = Time;
  return i;
}

// Sorts a copy with the dialog's comparer and returns only the names, in the resulting order.
std::vector<std::string> Sorted(std::vector<TItemInfo> Items, int Column, bool Ascending) {
  TItemComparer c;
  c.SortColumn = Column;
  c.SortAscending = Ascending;
  std::stable_sort(Items.begin(), Items.end(), c);
  std::vector<std::string> names;
  for (const auto& i : Items) names.push_back(i.Name);
  return names;
}

TEST(ItemOrder, FoldersFirstNaturalNamesAndSizes) {
  const std::vector<TItemInfo> items = {
      Item("File 10", fkFile, "500"), Item("b", fkFolder),        Item("File 9", fkFile, "20"),
      Item("a", fkFolder),            Item("big", fkFile, "9000"), Item("same2", fkFile, "20"),
  };
  // Folders first; names compare naturally and ignore case, so "big" precedes "File 9" and "File
  // 9" precedes "File 10".
  EXPECT_EQ(Sorted(items, 0, true),
            (std::vector<std::string>{"a", "b", "big", "File 9", "File 10", "same2"}));
  EXPECT_EQ(Sorted(items, 0, false),
            (std::vector<std::string>{"same2", "File 10", "File 9", "big", "b", "a"}))
      << "descending by name: folders last";
  // Sizes 9000, 500, then the two of 20 by ascending name; folders come last, also in ascending
  // name.
  EXPECT_EQ(Sorted(items, 2, false),
            (std::vector<std::string>{"big", "File 10", "File 9", "same2", "a", "b"}))
      << "largest first; equal sizes and folders keep ascending names; folders last";
  EXPECT_EQ(Sorted(items, 2, true),
            (std::vector<std::string>{"a", "b", "File 9", "same2", "File 10", "big"}));
  const std::vector<TItemInfo> dated = {Item("x", fkFile, "1", "2024-05-01 00:00:00"),
                                        Item("y", fkFile, "1", "2023-05-01 00:00:00"), Item("f", fkFolder)};
  // By date ascending the folder leads and 2023 precedes 2024; descending reverses all three.
  EXPECT_EQ(Sorted(dated, 1, true), (std::vector<std::string>{"f", "y", "x"}));
  EXPECT_EQ(Sorted(dated, 1, false), (std::vector<std::string>{"x", "y", "f"}));
}

TEST(TypeFilter, ExtensionsCutToThreeLetters) {
  // Only the first three letters of an extension count: docx matches doc, dotm matches dot, and
  // xlsx matches nothing.
  const std::string word = "(*.doc; *.doc*; *.dot; *.rtf)";
  EXPECT_TRUE(MatchesTypeFilter("report.docx", word));
  EXPECT_TRUE(MatchesTypeFilter("old.DOC", word));
  EXPECT_TRUE(MatchesTypeFilter("notes.dotm", word));
  EXPECT_FALSE(MatchesTypeFilter("data.xlsx", word));
  EXPECT_FALSE(MatchesTypeFilter("README", word));
  // A name without an extension, or with an empty one after the dot, never matches.
  EXPECT_FALSE(MatchesTypeFilter("trailing.", word));
  EXPECT_TRUE(MatchesTypeFilter("a.DOCX", "DOCX")) << "a save-mode filter of an upper-case extension";
}

TEST_F(DialogTest, ListsTheRootWithDatesSizesAndPictures) {
  const int64_t docs = Folder(0, "Documents");
  File(0, "b.txt", std::string(2048, 'b'));
  File(0, "<i>a</i>.txt");
  auto& d = Open({});
  EXPECT_TRUE(d.UserSignedIn);
  EXPECT_TRUE(d.btNew->isEnabled());
  EXPECT_EQ(d.spAddress->Path(), "Cloud/");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Documents", "<i>a</i>.txt", "b.txt"}));
  EXPECT_EQ(d.FolderView->ItemCount(), 3);
  EXPECT_EQ(d.FolderView->CellText(0, 2), "") << "no size for folders";
  // 2048 bytes show as "2 KB"; a folder's size cell stays empty.
  EXPECT_EQ(d.FolderView->CellText(2, 2), "2 KB");
  EXPECT_FALSE(d.FolderView->CellText(2, 1).isEmpty());
  EXPECT_EQ(d.FolderView->CellText(1, 0), "<i>a</i>.txt") << "names are shown as they are";
  EXPECT_EQ(d.Folder.Id, "0");
  EXPECT_EQ(d.Folder.Name, "Cloud");
  (void)docs;
}

TEST_F(DialogTest, DoubleClickOpensAFolderAndTheAddressBarGoesBack) {
  const int64_t projects = Folder(0, "Projects");
  const int64_t y2024 = Folder(projects, "2024");
  File(y2024, "plan.docx");
  auto& d = Open({});
  d.FolderView->SelectItem(Row("Projects"));
  // Double click and Return on a selected row both enter that folder.
  d.FolderViewDblClick();
  EXPECT_EQ(d.spAddress->Path(), "Cloud/Projects/");
  EXPECT_EQ(Names(), std::vector<std::string>{"2024"});
  d.FolderView->SelectItem(0);
  d.FolderViewKeyUp(Qt::Key_Return);
  EXPECT_EQ(d.spAddress->Path(), "Cloud/Projects/2024/");
  EXPECT_EQ(Names(), std::vector<std::string>{"plan.docx"});
  EXPECT_EQ(d.Folder.Id, std::to_string(y2024));

  // Clicking the Projects segment lists Projects again.
  d.spAddress->SetPath("Cloud/Projects/");
  d.spAddressPathChanged();
  EXPECT_EQ(Names(), std::vector<std::string>{"2024"});
  // A path that does not exist lists nothing new; one without the root is ignored.
  d.OpenUrl("Cloud/Nowhere/");
  EXPECT_EQ(Names(), std::vector<std::string>{"2024"});
  d.OpenUrl("  Cloud//  ");
  EXPECT_EQ(d.Folder.Id, "0");
}

TEST_F(DialogTest, PagesOfAThousandWithShowMoreAndTheFilterKeepsTheWholeListing) {
  std::vector<std::string> names;
  // 2495 folders and 5 files make 2500 items, fetched 1000 at a time.
  for (int i = 0; i < 2495; ++i) names.push_back("folder " + std::to_string(i));
  svc->files().create_folders(alice.id, 0, names);
  for (const char* f : {"report.docx", "old.doc", "notes.dotm", "data.xlsx", "README"}) File(0, f);
  // Opened for Word, so the filter at index 1 is chosen.
  auto& d = Open({"/openmso0"});  // Word: the Word filter is selected
  EXPECT_EQ(d.cbType->currentIndex(), 1);
  EXPECT_EQ(d.Folder.ItemsCount, 1000);
  EXPECT_EQ(d.Folder.TotalCount, 2500);
  EXPECT_TRUE(d.pnShowMore->isVisibleTo(&d));
  EXPECT_EQ(d.FolderView->ItemCount(), 1000);
  d.btShowMore->click();
  EXPECT_EQ(d.Folder.ItemsCount, 2000);
  EXPECT_TRUE(d.pnShowMore->isVisibleTo(&d));
  d.btShowMore->click();
  EXPECT_EQ(d.Folder.ItemsCount, 2500);
  // After the third page all 2500 are loaded and the Show more panel hides.
  EXPECT_FALSE(d.pnShowMore->isVisibleTo(&d));
  // Every folder stays; Word files stay; others go.
  EXPECT_EQ(d.Folder.Items.size(), 2498u);
  EXPECT_NE(Row("report.docx"), -1);
  EXPECT_NE(Row("old.doc"), -1);
  EXPECT_NE(Row("notes.dotm"), -1);
  EXPECT_EQ(Row("data.xlsx"), -1);
  EXPECT_EQ(Row("README"), -1);
  d.cbType->setCurrentIndex(0);
  EXPECT_EQ(d.Folder.Items.size(), 2500u) << "All Files brings back every item, also those of Show more";
  EXPECT_EQ(d.FolderView->ItemCount(), 2500);
  d.cbType->setCurrentIndex(2);
  EXPECT_EQ(Row("data.xlsx") != -1, true);
  // Filter 2 keeps the folders and data.xlsx only: 2496.
  EXPECT_EQ(d.Folder.Items.size(), 2496u);
}

TEST_F(DialogTest, ColumnClicksFlipTheDirection) {
  Folder(0, "dir");
  File(0, "File 9", "123");
  File(0, "File 10", "1");
  auto& d = Open({});
  EXPECT_EQ(Names(), (std::vector<std::string>{"dir", "File 9", "File 10"}));
  // The first click on Name sorts descending, putting the folder last.
  d.FolderViewColumnClick(0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"File 10", "File 9", "dir"})) << "Name starts descending";
  // The first click on Size sorts ascending with the folder first; the second reverses to largest
  // first.
  d.FolderViewColumnClick(2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"dir", "File 10", "File 9"})) << "size ascending first";
  d.FolderViewColumnClick(2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"File 9", "File 10", "dir"}));
}

TEST_F(DialogTest, CreatesRenamesAndDeletesOnTheService) {
  const int64_t keep = Folder(0, "Keep");
  File(0, "a.txt");
  File(0, "z.txt");
  auto& d = Open({});

  ui_test::WhenShown<TAttrForm>([](TAttrForm& f) {
    EXPECT_FALSE(f.ckOrgFold->isChecked());
    f.edName->setText("New one");
    f.btOk->click();
  });
  // A new folder is appended at the end rather than sorted in, and it becomes the selected row.
  d.btNew->OnClick();
  ASSERT_EQ(Names().back(), "New one") << "appended, not re-sorted";
  EXPECT_EQ(d.FolderView->Selected(), static_cast<int>(Names().size()) - 1);
  auto kids = svc->files().children(alice.id, 0);
  EXPECT_TRUE(std::any_of(kids->begin(), kids->end(), [](auto& i) { return i.name == "New one"; }));

  // The same name again: the information box, no new row.
  const size_t rows = Names().size();
  ui_test::WhenShown<TAttrForm>([](TAttrForm& f) {
    f.edName->setText("Keep");
    f.btOk->click();
  });
  // A name already in the folder only brings up the information message; the row count stays.
  d.CreateFolder();
  EXPECT_EQ(Names().size(), rows);
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "The folder \"Keep\" already exists.");

  // Rename a file.
  d.FolderView->SelectItem(Row("a.txt"));
  ui_test::WhenShown<TAttrForm>([](TAttrForm& f) {
    EXPECT_EQ(f.edName->text(), "a.txt");
    f.edName->setText("renamed.txt");
    f.btOk->click();
  });
  d.btRename->trigger();
  EXPECT_NE(Row("renamed.txt"), -1);
  EXPECT_EQ(d.FolderView->CellText(Row("renamed.txt"), 0), "renamed.txt");

  // Delete a folder: the question, then exactly that row goes.
  const std::vector<std::string> before = Names();
  const int keepRow = Row("Keep");
  // Keeps the row index so the check can drop exactly that row from the earlier list.
  d.FolderView->SelectItem(keepRow);
  prompts->answer_message(platform::MessageResult::Yes);
  d.btDelete->trigger();
  EXPECT_EQ(prompts->calls().back().text, "Are you sure you want to delete folder \"Keep\"?");
  std::vector<std::string> expected = before;
  expected.erase(expected.begin() + keepRow);
  EXPECT_EQ(Names(), expected);
  // Deleting may move the folder to the trash or remove it; either state passes.
  EXPECT_TRUE(svc->files().in_trash(keep) || !svc->files().item(keep));
  // No is no.
  d.FolderView->SelectItem(Row("z.txt"));
  prompts->answer_message(platform::MessageResult::No);
  d.btDelete->trigger();
  EXPECT_NE(Row("z.txt"), -1);
}

TEST_F(DialogTest, AddressMenusListSubfoldersAndHiddenSegments) {
  const int64_t a = Folder(0, "Alpha & Co");
  const int64_t b = Folder(a, "Beta");
  Folder(a, "Gamma");
  File(a, "file.txt");
  Folder(b, "Deep");
  auto& d = Open({});
  std::vector<QString> captions;
  QMenu* shown = nullptr;
  const auto savedHook = TSmartPath::ShowMenuHook;
  // Puts the saved hook back when the test ends, also when an ASSERT returns early.
  struct Restore {
    std::function<void(QMenu*, QPoint)> hook;
    ~Restore() { TSmartPath::ShowMenuHook = hook; }
  } restore{savedHook};
  // Emits aboutToShow so the dialog fills the menu as if it opened, then records the non-separator
  // captions.
  TSmartPath::ShowMenuHook = [&](QMenu* Menu, QPoint) {
    shown = Menu;
    emit Menu->aboutToShow();
    captions.clear();
    for (QAction* act : Menu->actions())
      if (!act->isSeparator()) captions.push_back(act->text());
  };
  d.spAddress->SetPath("Cloud/Alpha & Co/Beta/");
  d.OpenUrl("Cloud/Alpha & Co/Beta/");
  // Ten pixels per character makes the parts' positions independent of the font.
  d.spAddress->TextWidth = [](const QString& t) { return 10 * static_cast<int>(t.size()); };
  d.spAddress->resize(700, 30);
  // The arrow after "Alpha & Co": its subfolders.
  const auto parts = d.spAddress->Parts();
  // The arrow tied to segment 1 is the one after "Alpha & Co"; its menu lists that folder's
  // subfolders, files left out.
  const auto arrow = std::find_if(parts.begin(), parts.end(), [](auto& p) { return p.IsArrow && p.Segment == 1; });
  ASSERT_NE(arrow, parts.end());
  // Moving first lets the hit test mark the arrow hot before the click.
  QTest::mouseMove(d.spAddress, QPoint(arrow->Left + 5, 10));
  QTest::mouseClick(d.spAddress, Qt::LeftButton, {}, QPoint(arrow->Left + 5, 10));
  ASSERT_TRUE(shown);
  EXPECT_EQ(captions, (std::vector<QString>{"Beta", "Gamma"}));
  // Entry 0 is "Beta", the first caption.
  d.pmAddressClick(0);
  EXPECT_EQ(d.spAddress->Path(), "Cloud/Alpha & Co/Beta/");
  EXPECT_EQ(Names(), std::vector<std::string>{"Deep"});

  // A narrow bar: the first arrow offers the hidden segments, deepest first, and New Folder.
  QApplication::processEvents();
  // At 150 px at least two leading segments hide, so the first arrow stands for them.
  d.spAddress->resize(150, 30);
  ASSERT_GE(d.spAddress->PathOff(), 2);
  QTest::mouseMove(d.spAddress, QPoint(30, 10));
  QTest::mouseClick(d.spAddress, Qt::LeftButton, {}, QPoint(30, 10));
  ASSERT_GE(captions.size(), 3u);
  // In a Qt menu caption "&&" displays one ampersand, so the name shows unchanged.
  EXPECT_EQ(captions[0], "Alpha && Co") << "an & in a name shows as itself";
  EXPECT_EQ(captions[1], "Cloud");
  EXPECT_EQ(captions.back(), "New Folder");
  // Entry 1 is "Cloud", which takes the dialog back to the root.
  d.pmAddressClick(1);
  EXPECT_EQ(d.spAddress->Path(), "Cloud/");
  EXPECT_EQ(d.Folder.Id, "0");
}

TEST_F(DialogTest, LastLocationAndCacheListDecideWhereTheDialogOpens) {
  const int64_t work = Folder(0, "Work");
  const int64_t sub = Folder(work, "Sub");
  const int64_t saved = File(sub, "a.docx");
  // Backslashes in the stored location are read as path separators.
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, kPickerLastLocation, "Cloud\\Work\\");
  {
    auto& d = Open({});
    EXPECT_EQ(d.spAddress->Path(), "Cloud/Work/");
    EXPECT_EQ(Names(), std::vector<std::string>{"Sub"});
    d.spAddress->SetPath("Cloud/Work/Sub/");
    dialog.reset();
  }
  // Closing the dialog stores the address bar's last path, written with slashes.
  EXPECT_EQ(RegReadString(platform::Registry::CurrentUser, kTarvikKey, kPickerLastLocation), "Cloud/Work/Sub/");

  // A file saved before: the cache list names its id, and the dialog opens its folder.
  const std::string local = tarvik_test::TestDir("docs") + "/a.docx";
  std::ofstream(local) << "data";
  // The cache entry ties the local file to the service file's id; the last location is emptied so
  // only the cache decides.
  SaveCacheEntry(local, std::to_string(saved));
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, kPickerLastLocation, "");
  {
    auto& d = Open({"/savemso0", local});
    EXPECT_EQ(d.spAddress->Path(), "Cloud/Work/Sub/");
    EXPECT_EQ(Names(), std::vector<std::string>{"a.docx"});
    dialog.reset();
  }
  // Keys compare with letter case: another case of the path is another file.
  std::string other = local;
  // Replaces the last six characters, "a.docx", with "A.DOCX"; no cache entry matches, so the
  // dialog falls back to the root.
  other.replace(other.size() - 6, 6, "A.DOCX");
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, kPickerLastLocation, "");
  {
    auto& d = Open({"/savemso0", other});
    EXPECT_EQ(d.spAddress->Path(), "Cloud/");
  }
}

}  // namespace
}  // namespace dialog_test
