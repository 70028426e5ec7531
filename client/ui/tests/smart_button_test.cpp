// The toolbar button on the offscreen platform: its measurements, its layout, and which
// presses fire the click and which open the menu.
#include "client/ui/smart_button.h"
#include "client/ui/tests/ui_test_support.h"

#include <QMenu>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Each list holds one solid red square icon of the given size, so every glyph measurement below
// equals Size.
TImageList Images(int Size) {
  TImageList list;
  list.Size = QSize(Size, Size);
  QPixmap pm(Size, Size);
  pm.fill(Qt::red);
  list.Icons.push_back(QIcon(pm));
  return list;
}

// Counts what the fixture's callbacks and menu hook saw; litWhileOpen is captured inside the hook,
// at the moment the menu would be shown.
struct Recorder {
  int clicks = 0;
  int menus = 0;
  int popups = 0;
  QPoint menuAt;
  bool litWhileOpen = false;
};

class GlassButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent.resize(300, 100);
    // The expected layout and menu-point values below are all computed against this 100 by 30
    // geometry.
    button = new TGlassButton(&parent);
    button->setGeometry(10, 10, 100, 30);
    button->OnClick = [this] { ++rec.clicks; };
    button->OnPopup = [this] { ++rec.popups; };
    button->SetDropDownMenu(&menu);
    menu.addAction("One");
    // ShowMenuHook is static, so the previous hook is kept here and put back in TearDown;
    // otherwise one test's hook would stay in force for the next test.
    saved = TGlassButton::ShowMenuHook;
    // The hook stands in for showing the menu, so no popup runs offscreen; it records the point
    // and whether the button is still lit and marked open at that moment.
    TGlassButton::ShowMenuHook = [this](QMenu*, QPoint At) {
      ++rec.menus;
      rec.menuAt = At;
      rec.litWhileOpen = button->BtnIdx() != -1 && button->PopupOpen();
    };
    parent.show();
  }
  void TearDown() override { TGlassButton::ShowMenuHook = saved; }

  // Presses at one point and releases at another, then lets the queued menu call run.
  void PressRelease(QPoint Down, QPoint Up) {
    QTest::mousePress(button, Qt::LeftButton, {}, Down);
    QTest::mouseRelease(button, Qt::LeftButton, {}, Up);
    QApplication::processEvents();
    QApplication::processEvents();
  }

  QWidget parent;
  TGlassButton* button = nullptr;
  QMenu menu;
  Recorder rec;
  std::function<void(QMenu*, QPoint)> saved;
};

// BtnAutoSize with true only reports a size; with false the width also follows, but the height
// never does.
TEST_F(GlassButtonTest, AutoSizeMeasuresCaptionGlyphAndArrow) {
  QPoint size;
  button->BtnAutoSize(true, size);
  EXPECT_EQ(size.x(), 27);  // nothing to show
  button->SetArrow(true);
  button->BtnAutoSize(true, size);
  EXPECT_EQ(size.x(), 43);
  EXPECT_EQ(button->width(), 100) << "Calc leaves the width alone";

  button->SetArrow(false);
  button->SetCaption("Organize");
  const QFontMetrics fm(button->font());
  button->BtnAutoSize(true, size);
  // With the nothing-to-show width of 27 as the floor, a caption measures 8 plus its advance plus
  // 1.
  EXPECT_EQ(size.x(), std::max(27, 8 + fm.horizontalAdvance("Organize") + 1));
  EXPECT_EQ(size.y(), fm.height() + 8);

  const TImageList images = Images(40);
  button->SetImages(&images);
  button->SetImageIndex(0);
  button->BtnAutoSize(false, size);
  // Caption, then 8, the 40-pixel glyph and 8 more.
  EXPECT_EQ(size.x(), 8 + fm.horizontalAdvance("Organize") + 1 + 8 + 40 + 8);
  EXPECT_EQ(size.y(), std::max(fm.height() + 8, 46));
  EXPECT_EQ(button->width(), size.x()) << "without Calc the width follows";
  EXPECT_EQ(button->height(), 30) << "the height never follows";
}

// With 100 by 30 and a 20-pixel glyph: GlyphX = 40, GlyphY = 5, and TextX = 36 sits past the glyph
// and both 8-pixel margins.
TEST_F(GlassButtonTest, GlyphOnlyButtonCentresItsGlyph) {
  const TImageList images = Images(20);
  button->SetImages(&images);
  button->SetImageIndex(0);
  button->Layout();
  EXPECT_EQ(button->GlyphX, (100 - 20) / 2);
  EXPECT_EQ(button->GlyphY, (30 - 20) / 2);
  EXPECT_EQ(button->TextX, 2 * 8 + 20);
  button->SetArrow(true);
  button->Layout();
  // The arrow takes 15 pixels at x 85, so (100 - 15 - 20) / 2 = 32.
  EXPECT_EQ(button->GlyphX, (100 - 15 - 20) / 2) << "centred in the width left of the arrow";
  EXPECT_EQ(button->ArrowX, 85);
  EXPECT_EQ(button->ArrowY, 30 / 2 - 4);
  button->SetCaption("New folder");
  button->Layout();
  EXPECT_EQ(button->GlyphX, 8) << "a glyph with a caption keeps its offset";
}

TEST_F(GlassButtonTest, PlainButtonClicksOnReleaseOverIt) {
  // Both points lie inside the 100-pixel width, so the release clicks.
  PressRelease({20, 15}, {30, 15});
  EXPECT_EQ(rec.clicks, 1);
  EXPECT_EQ(rec.menus, 0) << "no arrow, no menu";
  // The release at x 150 is past the width; the button must also end unlit and not held down.
  PressRelease({20, 15}, {150, 15});
  EXPECT_EQ(rec.clicks, 1) << "a release outside is no click";
  EXPECT_EQ(button->BtnIdx(), -1);
  EXPECT_FALSE(button->ButtonDown());
}

// In the first two presses the button both clicks and opens the menu. After the third press,
// clicks reach 3 but menus stay at 2.
TEST_F(GlassButtonTest, ArrowButtonOpensItsMenuFromAnywhereButNotWhenDraggedOntoTheArrow) {
  button->SetArrow(true);
  PressRelease({20, 15}, {20, 15});
  EXPECT_EQ(rec.menus, 1);
  EXPECT_EQ(rec.popups, 1);
  EXPECT_EQ(rec.clicks, 1);
  EXPECT_EQ(rec.menuAt, button->mapToGlobal(QPoint(0, 30))) << "under the bottom-left corner";
  EXPECT_TRUE(rec.litWhileOpen);

  // x 95 is in the arrow part, which starts at 85.
  PressRelease({95, 15}, {95, 15});
  EXPECT_EQ(rec.menus, 2) << "the arrow part opens it as well";

  PressRelease({20, 15}, {95, 15});
  EXPECT_EQ(rec.menus, 2) << "pressed on the main part, released on the arrow: no menu";
  EXPECT_EQ(rec.clicks, 3) << "but the release over the control clicks";
}

// The duo style splits the button at the arrow part: x 20 only clicks and x 85 only opens the
// menu.
TEST_F(GlassButtonTest, DuoStyleSplitsClickAndMenu) {
  button->SetDuoStyle(true);
  button->SetArrow(true);
  PressRelease({20, 15}, {20, 15});
  EXPECT_EQ(rec.clicks, 1);
  EXPECT_EQ(rec.menus, 0) << "the main part only clicks";
  PressRelease({85, 15}, {85, 15});
  EXPECT_EQ(rec.clicks, 1) << "the arrow part never clicks";
  EXPECT_EQ(rec.menus, 1);
}

// The point keeps y = 30 (the height) and moves x to 100 for right alignment and 50 for centre.
TEST_F(GlassButtonTest, MenuAlignmentMovesThePoint) {
  button->SetArrow(true);
  button->SetDropDownAlignment(paRight);
  EXPECT_EQ(button->MenuPoint(), button->mapToGlobal(QPoint(100, 30)));
  button->SetDropDownAlignment(paCenter);
  EXPECT_EQ(button->MenuPoint(), button->mapToGlobal(QPoint(50, 30)));
}

TEST_F(GlassButtonTest, KeyboardEnterClicksAndArrowKeysOpenTheMenu) {
  // Keys reach the button only once it can take focus and has it.
  button->SetTabStop(true);
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Return);
  EXPECT_EQ(rec.clicks, 1);
  QTest::keyClick(button, Qt::Key_Down);
  // As after a mouse press, events are processed before checking the menu count.
  QApplication::processEvents();
  EXPECT_EQ(rec.menus, 0) << "arrow keys open only an Arrow button's menu";
  button->SetArrow(true);
  QTest::keyClick(button, Qt::Key_Down);
  QApplication::processEvents();
  EXPECT_EQ(rec.menus, 1);
}

TEST_F(GlassButtonTest, MouseLeavingWhileTheMenuIsOpenKeepsTheLitState) {
  button->SetArrow(true);
  bool litAfterLeave = false;
  // This hook replaces the fixture's for this test only; TearDown still restores the one saved in
  // SetUp.
  TGlassButton::ShowMenuHook = [&](QMenu*, QPoint) {
    QEvent leave(QEvent::Leave);
    // The Leave event arrives while the hook runs, that is, while the menu counts as open.
    QApplication::sendEvent(button, &leave);
    litAfterLeave = button->BtnIdx() != -1;
  };
  PressRelease({20, 15}, {20, 15});
  EXPECT_TRUE(litAfterLeave);
  EXPECT_EQ(button->BtnIdx(), -1) << "back to normal once the menu closed";
}

TEST_F(GlassButtonTest, OutlineShowsOnlyWhenLitOrDown) {
  button->SetCaption("Sign In");
  // Outline colour; the checks below sample single pixels of the grabbed image.
  const QColor outline(185, 209, 234);
  QImage idle = button->grab().toImage();
  EXPECT_NE(QColor(idle.pixel(0, 0)), outline) << "an idle button shows its parent";
  button->SetDown(true);
  QImage down = button->grab().toImage();
  EXPECT_EQ(QColor(down.pixel(0, 0)), outline);
  EXPECT_EQ(QColor(down.pixel(1, 10)), outline) << "held down: the sunken inner outline";
  button->SetDown(false);
  button->SetDuoStyle(true);
  QTest::mouseMove(button, {20, 15});
  QImage hot = button->grab().toImage();
  // x 81 = 100 - 19 lies in the separator drawn between the two parts of a hovered duo button.
  EXPECT_EQ(QColor(hot.pixel(100 - 19, 15)), outline) << "the duo separator";
}

}  // namespace
