// The owner-data list view: rows asked from the owner, pictures looked up once per
// extension, view styles, selection and events.
#include "client/ui/cloud_list_view.h"
#include "client/ui/tests/ui_test_support.h"

#include <QHeaderView>
#include <QListView>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <map>

namespace {

// ShellIconHook is static and shared by every view, so the fixture records each lookup (name plus
// "/" for a folder) and restores the saved hook afterwards.
class CloudListViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = TCloudListView::ShellIconHook;
    TCloudListView::ShellIconHook = [this](const std::string& Name, bool IsFolder) {
      lookups.push_back(Name + (IsFolder ? "/" : ""));
      return QIcon();
    };
  }
  void TearDown() override { TCloudListView::ShellIconHook = saved; }

  std::vector<std::string> lookups;
  std::function<QIcon(const std::string&, bool)> saved;
};

TEST_F(CloudListViewTest, EachExtensionIsLookedUpOnceWhateverItsCase) {
  TCloudListView view;
  // Creating a view looks up the folder picture once, before any row exists.
  ASSERT_EQ(lookups, std::vector<std::string>{"folder/"}) << "the folder picture at creation";
  // With IsFolder true, the folder index is returned whatever the extension, and no lookup
  // happens.
  const int folder = view.GetImageIndex(".docx", true);
  EXPECT_EQ(folder, view.FolderImageIndex());
  const int a = view.GetImageIndex(".DOCX", false);
  const int b = view.GetImageIndex(".docx", false);
  const int c = view.GetImageIndex(".txt", false);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, folder);
  // Extensions are matched regardless of case. The lookup uses "*" plus the first spelling seen,
  // so ".DOCX" then ".docx" cost one lookup and ".Txt" none.
  EXPECT_EQ(lookups, (std::vector<std::string>{"folder/", "*.DOCX", "*.txt"}));
  view.GetImageIndex(".Txt", false);
  EXPECT_EQ(lookups.size(), 3u);
}

TEST_F(CloudListViewTest, RowsComeFromTheOwnerAndStayPlainText) {
  TCloudListView view;
  // The third argument sets the column's Tag and the fourth its alignment.
  view.AddColumn("Name", 342, 1);
  view.AddColumn("Date modified", 160);
  view.AddColumn("Size", 100, 0, Qt::AlignRight);
  std::vector<std::string> names{"<b>bold</b>", "a/b", "x"};
  int asked = 0;
  view.OnData = [&](int Row, TListItemData& Item) {
    ++asked;
    Item.Caption = QString::fromStdString(names.at(static_cast<size_t>(Row)));
    // SubItems fill columns 1 and 2, so column 2 of row 2 is "2".
    Item.SubItems << "date" << QString::number(Row);
  };
  view.SetItemCount(3);
  EXPECT_EQ(view.DetailsView()->model()->rowCount(), 3);
  // Captions are shown as plain text: markup and slashes stay literal.
  EXPECT_EQ(view.CellText(0, 0), "<b>bold</b>");
  EXPECT_EQ(view.CellText(1, 0), "a/b");
  EXPECT_EQ(view.CellText(2, 2), "2");
  EXPECT_EQ(view.DetailsView()->model()->headerData(2, Qt::Horizontal).toString(), "Size");
  EXPECT_EQ(view.DetailsView()->columnWidth(0), 342);
  EXPECT_EQ(view.Column(0).Tag, 1);
  EXPECT_GT(asked, 0);

  names[0] = "renamed";
  // UpdateItem asks the owner again for that one row.
  view.UpdateItem(0);
  EXPECT_EQ(view.CellText(0, 0), "renamed");
  view.SetItemCount(0);
  EXPECT_EQ(view.DetailsView()->model()->rowCount(), 0);
}

TEST_F(CloudListViewTest, ViewStylesShareOneSelection) {
  TCloudListView view;
  view.AddColumn("Name", 200);
  view.OnData = [](int Row, TListItemData& Item) { Item.Caption = QString::number(Row); };
  view.resize(400, 300);
  view.show();
  view.SetItemCount(20);
  std::vector<std::pair<int, bool>> events;
  view.OnSelectItem = [&](int Row, bool Selected) { events.push_back({Row, Selected}); };
  view.SelectItem(7);
  EXPECT_EQ(view.Selected(), 7);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), std::make_pair(7, true));
  // Icon, small icon and list styles all use the one IconView, so the selection survives
  // switching. The list style ends in ListMode and the icon style in IconMode.
  for (TViewStyle s : {vsIcon, vsSmallIcon, vsList}) {
    view.SetViewStyle(s);
    EXPECT_EQ(view.CurrentView(), view.IconView());
    EXPECT_EQ(view.Selected(), 7) << "style " << s;
  }
  EXPECT_EQ(view.IconView()->viewMode(), QListView::ListMode);
  view.SetViewStyle(vsIcon);
  EXPECT_EQ(view.IconView()->viewMode(), QListView::IconMode);
  view.SetViewStyle(vsReport);
  EXPECT_EQ(view.CurrentView(), view.DetailsView());
  view.ClearSelection();
  EXPECT_EQ(view.Selected(), -1);
  // Clearing the selection reports row -1 as deselected.
  EXPECT_EQ(events.back(), std::make_pair(-1, false));
}

TEST_F(CloudListViewTest, TheTileStyleShowsTheOtherColumnsAsLinesBesideALargeIcon) {
  TCloudListView view;
  view.AddColumn("Name", 200);
  view.AddColumn("Date modified", 120);
  view.AddColumn("Size", 60);
  view.OnData = [](int Row, TListItemData& Item) {
    Item.Caption = Row == 0 ? "report.docx" : "Folder";
    Item.SubItems = Row == 0 ? QStringList{"12.05.2024 10:00", "15 KB"} : QStringList{"", ""};
  };
  view.resize(600, 400);
  view.show();
  view.SetItemCount(2);
  view.SelectItem(1);
  view.SetViewStyle(vsTile);
  EXPECT_EQ(view.ViewStyle(), vsTile);
  QListView* tiles = view.IconView();
  ASSERT_EQ(view.CurrentView(), tiles);
  // The tile style is ListMode with wrapping left-to-right flow and 32-pixel icons: a grid of
  // icons with their text beside them.
  EXPECT_EQ(tiles->viewMode(), QListView::ListMode) << "the icon beside the text";
  EXPECT_EQ(tiles->flow(), QListView::LeftToRight);
  EXPECT_TRUE(tiles->isWrapping());
  EXPECT_EQ(tiles->iconSize(), QSize(32, 32));
  EXPECT_EQ(view.Selected(), 1) << "the selection is kept";
  EXPECT_EQ(view.CellText(0, 0), "report.docx") << "the rows' own texts are unchanged";

  // The height a row asks for: the caption plus one line per non-empty other column.
  auto height = [&](int Row) {
    // Fills an option the way a view does before asking its delegate for a row's size: the
    // widget's palette and font, the icon size, and both text and icon present.
    QStyleOptionViewItem option;
    option.initFrom(tiles);
    option.widget = tiles;
    option.decorationSize = tiles->iconSize();
    option.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    return tiles->itemDelegate()->sizeHint(option, tiles->model()->index(Row, 0)).height();
  };
  const int withLines = height(0);
  const int captionOnly = height(1);
  // Row 0 has two non-empty other columns, so it asks for two more lines than row 1, whose other
  // columns are empty.
  EXPECT_GT(withLines, captionOnly);
  view.SetViewStyle(vsSmallIcon);
  EXPECT_EQ(height(0), height(1)) << "other styles show the caption alone";
}

TEST_F(CloudListViewTest, ClicksKeysAndHeaderReachTheOwner) {
  TCloudListView view;
  view.AddColumn("Name", 200);
  view.AddColumn("Size", 80);
  view.OnData = [](int Row, TListItemData& Item) { Item.Caption = QString::number(Row); };
  view.resize(400, 300);
  view.show();
  // Waiting until the window is exposed makes visualRect and the header section positions reflect
  // a laid-out view.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.SetItemCount(5);
  int dbl = 0, column = -1, key = 0;
  view.OnDblClick = [&] { ++dbl; };
  view.OnColumnClick = [&](int c) { column = c; };
  view.OnKeyUp = [&](int k) { key = k; };

  QTreeView* tree = view.DetailsView();
  const QRect r = tree->visualRect(tree->model()->index(2, 0));
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, r.center());
  // The first click selects row 2; the double-click then fires OnDblClick exactly once.
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, r.center());
  EXPECT_EQ(dbl, 1);
  EXPECT_EQ(view.Selected(), 2);

  QHeaderView* header = tree->header();
  // Ten pixels past the start of section 1 lands inside the second column, so OnColumnClick gets
  // 1.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionPosition(1) + 10, header->height() / 2));
  EXPECT_EQ(column, 1);

  // keyClick sends both a press and a release; OnKeyUp reports the key on the release.
  QTest::keyClick(tree, Qt::Key_Return);
  EXPECT_EQ(key, Qt::Key_Return);
}

}  // namespace
