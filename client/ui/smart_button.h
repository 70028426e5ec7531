// TGlassButton: the flat toolbar button of the open/save dialog. It shows its parent's
// background, lights up with an outline while the mouse is over it, draws a picture from
// an image list and a caption, and may carry a drop-down arrow that opens a menu: over the
// whole button (Arrow) or over an arrow part of its own at the right edge (DuoStyle).
//
//   auto* b = new TGlassButton(toolbar);
//   b->SetCaption("Organize");
//   b->SetArrow(true);
//   b->SetDropDownMenu(menu);           // not owned
//   b->OnClick = [] { ... };
//
// The menu opens from the event loop after the release (a queued call), as a posted
// message would; ShowMenuHook lets tests see and close it without a real popup.
#pragma once

#include "client/ui/image_list.h"

#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>

class QMenu;

enum TDropDownAlignment { paLeft, paRight, paCenter };

class TGlassButton : public QWidget {
 public:
  explicit TGlassButton(QWidget* Owner = nullptr);
  ~TGlassButton() override;

  // ---- Properties (setters repaint) -----------------------------------------------------
  bool Arrow() const { return FArrow; }
  void SetArrow(bool Value);
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool Value);
  QString Caption() const { return FCaption; }
  void SetCaption(const QString& Value);
  bool Down() const { return FDown; }
  void SetDown(bool Value);
  bool DuoStyle() const { return FDuoStyle; }
  void SetDuoStyle(bool Value);
  const TImageList* Images() const { return FImages; }
  void SetImages(const TImageList* Value);  // not owned
  int ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int Value);
  int ImageOffset() const { return FImageOffset; }
  void SetImageOffset(int Value);
  int ImageSpacing() const { return FImageSpacing; }
  void SetImageSpacing(int Value);
  QMenu* DropDownMenu() const { return FDropDownMenu; }
  void SetDropDownMenu(QMenu* Value);  // not owned
  TDropDownAlignment DropDownAlignment() const { return FDropDownAlignment; }
  void SetDropDownAlignment(TDropDownAlignment Value) { FDropDownAlignment = Value; }
  bool TabStop() const { return focusPolicy() != Qt::NoFocus; }
  void SetTabStop(bool Value);

  // ---- Events ---------------------------------------------------------------------------
  std::function<void()> OnClick;
  std::function<void()> OnDblClick;
  std::function<void()> OnPopup;  // the menu is about to open
  std::function<void()> OnMouseEnter;
  std::function<void()> OnMouseLeave;

  // Measures the content: width = ImageOffset + caption width + 1, height = caption height
  // + 8; a glyph adds ImageOffset + image width + ImageSpacing to the width and makes the
  // height at least image height + 6; at least 27 wide; Arrow or DuoStyle add 16. Unless
  // Calc, the width is applied (the height never is).
  void BtnAutoSize(bool Calc, QPoint& Size);

  // ---- State, for the owner and tests ---------------------------------------------------
  // Part under the mouse or keyboard: -1 none, 0 main part, 1 arrow part.
  int BtnIdx() const { return FBtnIdx; }
  bool ButtonDown() const { return FButtonDown; }
  bool PopupOpen() const { return FPopup; }
  // The layout of the last paint (also computed by Layout()).
  int ArrowX = 0, ArrowY = 0, GlyphX = 0, GlyphY = 0, TextX = 0, TextY = 0;
  void Layout();
  // Whether a point in client coordinates lies on the arrow part (the rightmost 20 px).
  bool InArrowPart(int X) const { return X > width() - 20; }
  // Where the menu opens, in screen coordinates.
  QPoint MenuPoint() const;

  // Shows the menu at the screen point and returns when it has closed. Replaceable by
  // tests; the default runs QMenu::exec.
  static std::function<void(QMenu*, QPoint)> ShowMenuHook;

  // Opens the drop-down menu now (what the queued call does).
  void DropDown();

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void keyReleaseEvent(QKeyEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  QSize sizeHint() const override;

 private:
  bool HasGlyph() const;
  void Click();
  void PostDropDown();
  void TakeFocus();

  bool FArrow = false;
  bool FAutoSize = false;
  QString FCaption;
  bool FDown = false;
  bool FDuoStyle = false;
  const TImageList* FImages = nullptr;
  int FImageIndex = -1;
  int FImageOffset = 8;
  int FImageSpacing = 8;
  QMenu* FDropDownMenu = nullptr;
  TDropDownAlignment FDropDownAlignment = paLeft;

  int FBtnIdx = -1;
  int FPressIdx = -1;  // the part the left button went down on
  bool FButtonDown = false;
  bool FPopup = false;
};
