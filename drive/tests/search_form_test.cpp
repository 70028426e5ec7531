// The search window on the offscreen platform against the test service: pages of 500
// with the total, "Show more", the sort order, and results opened through real mounts.
#include "drive/search_form.h"
#include "drive_test_fixture.h"

#include "client/ui/cloud_list_view.h"
#include "drive/drive_progress_form.h"

#include <QApplication>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// Builds a search result with only the fields the sorting test varies; size and write time are
// text, and the defaults keep items alike except where a case sets them.
TItemInfo Item(const std::string& Name, TCloudItemType Kind, const std::string& Size = "0",
               const std::string& Written = "2024-01-01 10:00:00") {
  TItemInfo i;
  i.Name = Name;
  i.Kind = Kind;
  i.Size = Size;
  i.LastWriteTime = Written;
  return i;
}

// Each drive pairs a cloud folder (empty or a lone backslash for the root) with its mount folder;
// matching is by whole path parts, either slash kind is accepted, and the first drive in list
// order whose folder holds the path wins.
TEST(CloudPathToLocal, WholeNamesInsideTheDrive) {
  const std::vector<TSearchDrive> drives = {
      {"P:", "Projects", "/m/P"},
      {"S:", "", "/m/S"},
      {"Q:", "Projects\\Team", "/m/Q"},
  };
  struct Case {
    const char* path;
    // std::nullopt means the path must get no local path at all.
    std::optional<std::string> local;
  } cases[] = {
      {"/Projects/a.docx", "/m/P/a.docx"},
      {"\\Projects\\a.docx", "/m/P/a.docx"},
      {"/Other/b.txt", "/m/S/Other/b.txt"},
      {"/ProjectsOld/c.txt", "/m/S/ProjectsOld/c.txt"},  // a longer name is another folder
      {"/Projects", "/m/P"},
      {"/Projects/Team/d.txt", "/m/P/Team/d.txt"},       // the first drive that holds it
      {"//Projects//./x/../e.txt", "/m/P/e.txt"},
      {"/Projects/../../etc/passwd", std::nullopt},       // never above the drive's folder
      {"/a.txt", "/m/S/a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudPathToLocal(drives, c.path), c.local) << c.path;

  // Without a drive of the root, a path outside every drive's folder has no local path.
  const std::vector<TSearchDrive> folders = {{"P:", "Projects", "/m/P"}};
  EXPECT_EQ(CloudPathToLocal(folders, "/Other/b.txt"), std::nullopt);
  EXPECT_EQ(CloudPathToLocal({}, "/Projects/a.docx"), std::nullopt);
  // The root's drive is the last one of the root before a matching folder.
  const std::vector<TSearchDrive> roots = {{"R:", "", "/m/R"}, {"S:", "\\", "/m/S"}, {"P:", "Projects", "/m/P"}};
  // R: and S: both stand for the root; the later one, S:, takes /Other/b.txt, while /Projects/a
  // still goes to P: by its folder.
  EXPECT_EQ(CloudPathToLocal(roots, "/Other/b.txt"), "/m/S/Other/b.txt");
  EXPECT_EQ(CloudPathToLocal(roots, "/Projects/a"), "/m/P/a");
}

// CompareSearchItems returns below zero when the left item sorts first; column 0 is the name and
// column 2 the size.
TEST(CompareSearchItems, FoldersFirstNamesLogicallySizesAsNumbers) {
  std::vector<TItemInfo> items = {Item("file10", fkFile, "5"), Item("file2", fkFile, "300"),
                                  Item("Docs", fkFolder), Item("big", fkFile, "4000"), Item("Archive", fkFolder)};
  // Sorts a fresh copy each time so every order starts from the same input; stable_sort keeps
  // equal items in input order, so Archive before Docs comes from the comparator, not from the
  // input.
  auto order = [&](int column, bool ascending) {
    auto copy = items;
    std::stable_sort(copy.begin(), copy.end(), [&](const TItemInfo& l, const TItemInfo& r) {
      return CompareSearchItems(l, r, column, ascending) < 0;
    });
    std::vector<std::string> names;
    for (auto& i : copy) names.push_back(i.Name);
    return names;
  };
  // Names are logical: file2 before file10. Descending reverses everything, so folders come last.
  EXPECT_EQ(order(0, true), (std::vector<std::string>{"Archive", "Docs", "big", "file2", "file10"}));
  EXPECT_EQ(order(0, false), (std::vector<std::string>{"file10", "file2", "big", "Docs", "Archive"}));
  // Sizes compare as numbers, 5 < 300 < 4000; as text "300" < "4000" < "5" would give another
  // order.
  EXPECT_EQ(order(2, true), (std::vector<std::string>{"Archive", "Docs", "file10", "file2", "big"}));
  EXPECT_EQ(order(2, false), (std::vector<std::string>{"big", "file2", "file10", "Archive", "Docs"}))
      << "folders last, in ascending name order";
}

class SearchWindow : public drive_test::DriveServiceTest {
 protected:
  // Opening a result is recorded instead of launched; returning true tells the form the open
  // worked.
  void SetUp() override {
    DriveServiceTest::SetUp();
    TCloudSearchForm::OpenHook = [this](const std::string& Path) {
      opened.push_back(Path);
      return true;
    };
  }
  void TearDown() override {
    // QPointer turns null if the form was already destroyed, and deleting null does nothing. The
    // window goes before the base teardown runs.
    delete search.data();
    // Puts back a hook that opens nothing.
    TCloudSearchForm::OpenHook = [](const std::string&) { return false; };
    DriveServiceTest::TearDown();
  }
  TCloudSearchForm& Open() {
    // The form gets a function, not a list, so each call reads the drives the fixture holds at
    // that moment.
    search = new TCloudSearchForm([this] { return TCloudSearchForm::DrivesOf(DrivePointers()); });
    search->show();
    return *search;
  }
  // Each page the form asks for is one getFilesByQuickFilter call in the service log.
  size_t Searches() { return svc->log().entries_for("getFilesByQuickFilter").size(); }
  // Texts of the messages shown through the fixture's prompts, oldest first.
  std::vector<std::string> Prompted() {
    std::vector<std::string> out;
    for (const auto& c : prompts->calls()) out.push_back(c.text);
    return out;
  }

  QPointer<TCloudSearchForm> search;
  std::vector<std::string> opened;
};

TEST_F(SearchWindow, ResultsComeInPagesOf500WithTheirTotal) {
  std::vector<std::string> names;
  // Names run from report 1000 to report 2199, all with four digits, so name order matches
  // creation order.
  for (int i = 0; i < 1200; ++i) names.push_back("report " + std::to_string(1000 + i));
  const std::int64_t reports = svc->files().create_folder(alice.id, 0, "Quarterly");
  ASSERT_EQ(svc->files().create_folders(alice.id, reports, names).size(), 1200u);
  auto& s = Open();
  EXPECT_EQ(s.windowTitle(), "Cloud Search");
  EXPECT_TRUE(s.Compact());

  s.SearchBoxInvokeSearch();
  EXPECT_EQ(Prompted(), std::vector<std::string>{"Please enter some text to search for."});
  EXPECT_EQ(Searches(), 0u) << "nothing is asked for an empty text";

  // The spaces around the text are trimmed before the search is made.
  s.SearchBox->setText("  report  ");
  s.SearchBoxInvokeSearch();
  EXPECT_EQ(s.SearchFor, "report");
  EXPECT_EQ(s.Folder.TotalCount, 1200);
  EXPECT_EQ(s.Folder.ItemsCount, 500);
  EXPECT_EQ(s.FolderView->ItemCount(), 500);
  EXPECT_FALSE(s.pnShowMore->isHidden());
  EXPECT_FALSE(s.FolderView->isHidden());
  EXPECT_FALSE(s.Compact()) << "results make it the result window";
  EXPECT_EQ(s.FolderView->Selected(), 0);
  EXPECT_EQ(s.FolderView->CellText(0, 0), "report 1000");

  // Each click fetches the next page: 500 + 500 = 1000, then the last 200 make 1200.
  s.btShowMoreClick();
  EXPECT_EQ(s.FolderView->ItemCount(), 1000);
  EXPECT_FALSE(s.pnShowMore->isHidden());
  s.btShowMoreClick();
  EXPECT_EQ(s.FolderView->ItemCount(), 1200);
  EXPECT_EQ(s.Folder.ItemsCount, 1200);
  EXPECT_TRUE(s.pnShowMore->isHidden()) << "everything is shown";
  // Row 1199 holds 1000 + 1199 = 2199.
  EXPECT_EQ(s.FolderView->CellText(1199, 0), "report 2199");
  // The first page and two Show more clicks; the empty search asked for nothing.
  EXPECT_EQ(Searches(), 3u);

  // A search with no match clears the list and hides Show more.
  s.SearchBox->setText("nothing-like-this");
  s.SearchBoxInvokeSearch();
  EXPECT_EQ(Prompted().back(), "No items match your search.");
  EXPECT_EQ(s.FolderView->ItemCount(), 0);
  EXPECT_TRUE(s.pnShowMore->isHidden());
}

// P: serves Projects and S: the root, so each result must open through the drive that holds its
// folder.
TEST_F(SearchWindow, ResultsOpenThroughTheMountedDrives) {
  const std::int64_t projects = svc->files().create_folder(alice.id, 0, "Projects");
  const std::int64_t other = svc->files().create_folder(alice.id, 0, "Other");
  svc->files().create_file(alice.id, projects, "plan a.docx", "plan for projects");
  svc->files().create_file(alice.id, other, "plan b.txt", "plan elsewhere");
  auto& p = MountDrive("P:", "Projects");
  auto& root = MountDrive("S:");
  auto& s = Open();
  s.SearchBox->setText("plan");
  s.SearchBoxInvokeSearch();
  ASSERT_EQ(s.FolderView->ItemCount(), 2);
  std::map<std::string, std::string> local;
  // Opens each row in turn and keys the opened path by the row's name, so the test does not depend
  // on row order.
  for (int row = 0; row < 2; ++row) {
    s.FolderView->SelectItem(row);
    s.mnOpenClick();
    ASSERT_EQ(opened.size(), static_cast<size_t>(row + 1));
    local[s.FolderView->CellText(row, 0).toStdString()] = opened.back();
  }
  EXPECT_EQ(local["plan a.docx"], p.MountFolder() + "/plan a.docx");
  EXPECT_EQ(local["plan b.txt"], root.MountFolder() + "/Other/plan b.txt");
  for (const auto& [name, path] : local) {
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rfind with position 0 checks only that the content starts with "plan".
    EXPECT_EQ(content.rfind("plan", 0), 0u) << path << " is readable through the mount";
  }
  // Enter in the list opens too; "Show in folder" opens the folder that holds it.
  s.FolderView->SelectItem(0);
  // Return released in the list opens the selected row again, the third open.
  s.FolderViewKeyUp(Qt::Key_Return);
  EXPECT_EQ(opened.size(), 3u);
  s.mnShowInFolderClick();
  // The folder is the opened path cut at its last slash.
  EXPECT_EQ(opened.back(), opened[2].substr(0, opened[2].find_last_of('/')));

  // The popup offers "Download" and "Get share link" only with a row selected.
  s.FolderView->ClearSelection();
  // With nothing selected, Download is disabled and the share link item is hidden.
  s.pmFileItemPopup();
  EXPECT_FALSE(s.mnDownload->isEnabled());
  EXPECT_FALSE(s.mnGetShareLink->isVisible());
  s.FolderView->SelectItem(1);
  s.pmFileItemPopup();
  EXPECT_TRUE(s.mnDownload->isEnabled());
}

TEST_F(SearchWindow, DownloadSavesTheFileWithItsStatusWindow) {
  const std::int64_t docs = svc->files().create_folder(alice.id, 0, "Docs");
  svc->files().create_file(alice.id, docs, "notes.txt", std::string(100000, 'n'));
  auto& s = Open();
  s.SearchBox->setText("notes");
  s.SearchBoxInvokeSearch();
  ASSERT_EQ(s.FolderView->ItemCount(), 1);
  s.FolderView->SelectItem(0);
  // One level above the mount root, so the file is written outside every drive.
  const std::string target = mountRoot + "/../saved-notes.txt";
  std::string proposed;
  // Stands in for the save dialog: records the offered name and answers with the target path.
  TCloudSearchForm::SaveDialogHook = [&](QWidget*, const std::string& Name) -> std::optional<std::string> {
    proposed = Name;
    return target;
  };
  s.mnDownloadClick();
  EXPECT_EQ(proposed, "notes.txt");
  std::ifstream in(target, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(100000, 'n'));
  ASSERT_NE(s.LastProgress(), nullptr);
  // The status window object outlives the download; only its being hidden and its cleared
  // TarvikControl show it finished.
  EXPECT_FALSE(s.LastProgress()->isVisible()) << "a finished download closes its status window";
  EXPECT_EQ(s.LastProgress()->TarvikControl, nullptr);
}

}  // namespace
