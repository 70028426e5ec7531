// The address bar's layout, hidden segments and hit test with fixed text widths (10 px a
// character), and its clicks: segments set the path, arrows open the menu.
#include "dialog/smart_path.h"

#include <QApplication>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The fixture makes every character 10 px wide so that layout positions are exact sums, routes the
// bar's menu through the static show hook so no real menu opens, and counts path-changed callbacks
// and shown menus.
class SmartPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bar.TextWidth = [](const QString& Text) { return 10 * static_cast<int>(Text.size()); };
    bar.resize(400, 30);
    bar.CustomPopupMenu = &menu;
    bar.OnPathChanged = [this] { ++changed; };
    // The hook is static and shared by every bar, and the lambda below captures this fixture, so
    // the previous hook is kept here and restored in TearDown; otherwise a later test would call
    // into a destroyed fixture.
    saved = TSmartPath::ShowMenuHook;
    TSmartPath::ShowMenuHook = [this](QMenu*, QPoint At) {
      ++menus;
      menuAt = At;
      // The popup path is read while the menu is being shown, because the bar's hot state is reset
      // once the menu closes.
      menuPath = bar.PopupPath();
    };
    bar.show();
  }
  void TearDown() override { TSmartPath::ShowMenuHook = saved; }

  TSmartPath bar;
  QMenu menu;
  int changed = 0;
  int menus = 0;
  QPoint menuAt;
  QString menuPath;
  std::function<void(QMenu*, QPoint)> saved;
};

// Setting a path adds a trailing slash only when one is missing and never calls OnPathChanged. An
// empty path gives no segments, and a leading "//host" stays together as one segment.
TEST_F(SmartPathTest, PathEndsInSlashAndSplitsIntoSegments) {
  bar.SetPath("Cloud/Projects");
  EXPECT_EQ(bar.Path(), "Cloud/Projects/");
  EXPECT_EQ(bar.Segments(), (QStringList{"Cloud", "Projects"}));
  bar.SetPath("Cloud/Projects/");
  EXPECT_EQ(bar.Path(), "Cloud/Projects/");
  EXPECT_EQ(changed, 0) << "setting the path raises nothing";
  bar.SetPath("");
  EXPECT_TRUE(bar.Segments().isEmpty());
  bar.SetPath("//host/share");
  EXPECT_EQ(bar.Segments(), (QStringList{"//host", "share"}));
}

TEST_F(SmartPathTest, PartsAlternateArrowsAndSegments) {
  bar.SetPath("Cloud/Projects/2024/");
  const auto parts = bar.Parts();
  // H = 20: the first arrow at 28, "Cloud" 50+10 wide, an arrow, "Projects" 80+10, ...
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_TRUE(parts[0].IsArrow);
  EXPECT_EQ(parts[0].Left, 28);
  EXPECT_EQ(parts[0].Segment, -1);
  // Cloud runs from 44 to 104, which is 60 px: its 50 px of text plus 10.
  EXPECT_EQ(parts[1].Left, 44);
  EXPECT_EQ(parts[1].Right, 104);
  EXPECT_EQ(parts[1].PathSoFar, "Cloud/");
  // The arrow after Cloud fills 104 to 120, 16 px like the first arrow (28 to 44). Projects
  // therefore runs from 120 to 120 + 80 + 10 = 210.
  EXPECT_EQ(parts[3].Left, 120);
  EXPECT_EQ(parts[3].Right, 210);
  EXPECT_EQ(parts[3].PathSoFar, "Cloud/Projects/");
  EXPECT_FALSE(parts[6].Drawn) << "no arrow after the last segment";
  EXPECT_TRUE(parts[4].Drawn);
}

TEST_F(SmartPathTest, NarrowBarHidesLeadingSegmentsAndRecountsOnResize) {
  bar.SetPath("Cloud/Projects/2024/");
  EXPECT_EQ(bar.PathOff(), 0);
  // total = 28 + (50+28) + (80+28) + (40+28) = 282; the room is width - 8.
  bar.resize(250, 30);
  // The recount happens when the resize event is handled, so events are processed before PathOff
  // is read.
  QApplication::processEvents();
  EXPECT_EQ(bar.PathOff(), 1) << "excess 40 is covered by hiding Cloud (78)";
  bar.resize(150, 30);
  QApplication::processEvents();
  // Width 150 leaves 142 px of room, an excess of 140. Hiding Cloud frees only 78, while hiding
  // Cloud and Projects frees 78 + 108 = 186.
  EXPECT_EQ(bar.PathOff(), 2);
  bar.resize(40, 30);
  QApplication::processEvents();
  // Width 40 leaves 32 px, an excess of 250. Hiding all three segments frees 254, which leaves
  // only the 28 px before the first arrow.
  EXPECT_EQ(bar.PathOff(), 3);
  const auto parts = bar.Parts();
  ASSERT_EQ(parts.size(), 1u) << "every segment hidden: one arrow";
  EXPECT_TRUE(parts[0].Drawn);
  // The lone arrow belongs to the last hidden segment, index 2, which is "2024".
  EXPECT_EQ(parts[0].Segment, 2);
  bar.resize(400, 30);
  QApplication::processEvents();
  EXPECT_EQ(bar.PathOff(), 0);
}

TEST_F(SmartPathTest, HitTestNamesThePartAndItsPath) {
  bar.SetPath("Cloud/Projects/2024/");
  // The point x = 60 falls inside Cloud (44 to 104), so Cloud's button becomes hot and its path is
  // the one a menu would list.
  bar.HitTest({60, 10});
  EXPECT_EQ(bar.State(), spButtonHot);
  EXPECT_EQ(bar.HotPos(), 0);
  EXPECT_EQ(bar.PopupPath(), "Cloud/");
  // The point x = 110 falls on the arrow after Cloud (104 to 120). The hot position stays at the
  // segment before the arrow.
  bar.HitTest({110, 10});
  EXPECT_EQ(bar.State(), spArrowHot);
  EXPECT_EQ(bar.HotPos(), 0);
  EXPECT_EQ(bar.PopupPath(), "Cloud/") << "the arrow after Cloud lists Cloud's folders";
  // The menu position comes from the arrow's right edge, 120, minus H plus 2. Its y is 29, the
  // last row of the 30 px bar.
  EXPECT_EQ(bar.PopupPos(), bar.mapToGlobal(QPoint(120 - 20 + 2, 29)));
  // The point x = 30 falls on the first arrow (28 to 44), which has no segment before it.
  bar.HitTest({30, 10});
  EXPECT_EQ(bar.PopupPath(), kHomeFolder);
  EXPECT_EQ(bar.HotPos(), -1);
  bar.HitTest({10, 10});
  EXPECT_EQ(bar.State(), spButtonHot) << "the picture area";
  bar.HitTest({390, 10});
  EXPECT_EQ(bar.State(), spNormal);
}

TEST_F(SmartPathTest, ClickOnSegmentEndsThePathThereOnce) {
  bar.SetPath("Cloud/Projects/2024/");
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(150, 10));
  EXPECT_EQ(bar.Path(), "Cloud/Projects/");
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(menus, 0);
  // Clicking the picture area sets the path to the first segment alone.
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(bar.Path(), "Cloud/") << "the picture leads to the root";
  EXPECT_EQ(changed, 2);
}

TEST_F(SmartPathTest, ArrowClickShowsTheMenuUnderTheArrowAndResetsAfter) {
  bar.SetPath("Cloud/Projects/2024/");
  // The move makes the arrow hot before the press, as a real pointer would. The point x = 215 lies
  // on the arrow after Projects, which spans 210 to 226.
  QTest::mouseMove(&bar, QPoint(215, 10));
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(215, 10));
  EXPECT_EQ(menus, 1);
  EXPECT_EQ(menuPath, "Cloud/Projects/");
  // This follows the same rule as the hit test: the right edge 226, minus 20, plus 2.
  EXPECT_EQ(menuAt, bar.mapToGlobal(QPoint(226 - 20 + 2, 29)));
  EXPECT_EQ(changed, 0);
  QApplication::processEvents();
  EXPECT_EQ(bar.State(), spNormal) << "normal look once the menu closed";
  EXPECT_EQ(bar.HotPos(), -2);
}

TEST_F(SmartPathTest, PaintsHotPartsInBothLooks) {
  bar.SetPath("Cloud/Projects/");
  for (bool styles : {true, false}) {
    bar.UseVisualStyles = styles;
    QTest::mouseMove(&bar, QPoint(60, 10));
    const QImage hot = bar.grab().toImage();
    QTest::mouseMove(&bar, QPoint(390, 10));
    const QImage idle = bar.grab().toImage();
    EXPECT_NE(hot, idle) << "styles " << styles;
  }
}

// Whether any pixel of Area differs between the two images.
bool Differs(const QImage& A, const QImage& B, const QRect& Area) {
  // QRect's right() and bottom() name the last pixel inside the rectangle, so both loops include
  // them.
  for (int y = Area.top(); y <= Area.bottom(); ++y)
    for (int x = Area.left(); x <= Area.right(); ++x)
      if (A.pixel(x, y) != B.pixel(x, y)) return true;
  return false;
}

TEST_F(SmartPathTest, TheFrameIsDrawnInBorderColorOnEveryPaint) {
  bar.SetPath("Cloud/Projects/");
  // Painting with two colors in turn shows that each paint reads BorderColor again.
  for (const QColor& color : {QColor(Qt::red), QColor(Qt::blue)}) {
    bar.BorderColor = color;
    const QImage image = bar.grab().toImage();
    // r and b are the last column and the last row. The points checked are the top-left corner,
    // the middle of the top edge, the bottom-right corner and the middle of the left edge.
    const int r = image.width() - 1, b = image.height() - 1;
    for (const QPoint& at : {QPoint(0, 0), QPoint(r / 2, 0), QPoint(r, b), QPoint(0, b / 2)})
      EXPECT_EQ(image.pixelColor(at), color) << at.x() << "," << at.y();
  }
  // A single border is a line of its own outside the frame.
  bar.BorderSingle = true;
  const QImage image = bar.grab().toImage();
  // BorderColor is still blue from the loop's last turn.
  EXPECT_NE(image.pixelColor(0, 0), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::blue));
}

TEST_F(SmartPathTest, ThePictureAreaLightsUpWithTheFirstArrow) {
  bar.SetPath("Cloud/Projects/");
  const QRect picture(2, 2, 20, 30 - 4);  // inside the frame, clear of the first arrow
  for (bool styles : {true, false}) {
    SCOPED_TRACE(styles);
    bar.UseVisualStyles = styles;
    QTest::mouseMove(&bar, QPoint(390, 10));
    const QImage idle = bar.grab().toImage();
    // The first arrow with nothing hidden has no segment of its own (hot position -1).
    QTest::mouseMove(&bar, QPoint(35, 10));
    // ASSERT ends this turn if the pointer did not land on the part the image comparison assumes.
    ASSERT_EQ(bar.HotPos(), -1);
    ASSERT_EQ(bar.State(), spArrowHot);
    EXPECT_TRUE(Differs(bar.grab().toImage(), idle, picture));
    // The picture area itself (hot position -2).
    QTest::mouseMove(&bar, QPoint(10, 10));
    ASSERT_EQ(bar.HotPos(), -2);
    EXPECT_TRUE(Differs(bar.grab().toImage(), idle, picture));
  }
}

}  // namespace
