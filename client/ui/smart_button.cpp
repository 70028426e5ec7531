/*
 * Implements TGlassButton, a flat button painted by hand with an optional glyph from a TImageList,
 * a caption and a drop-down arrow; in duo style the arrow is a separate part. Mouse and key events
 * keep shared state: FBtnIdx is the lit part (-1 none, 0 main, 1 arrow), FButtonDown whether it is
 * held, FPressIdx where the press began and FPopup whether a menu is open. paintEvent reads that
 * state after Layout places glyph, caption and arrow. A release or key that opens the menu goes
 * through PostDropDown, which queues DropDown, which shows the menu through ShowMenuHook and then
 * resets the state.
 */
#include "client/ui/smart_button.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>

namespace {

// The desktop's caption gradient colours stand for the outline and the lit fill; the
// palette has no such roles, so the familiar light blues are kept.
QColor OutlineColor() { return QColor(185, 209, 234); }
QColor FillColor() { return QColor(215, 228, 242); }

}  // namespace

// The default blocks in the menu's own event loop until it closes; replacing the hook changes how
// every button shows its menu.
std::function<void(QMenu*, QPoint)> TGlassButton::ShowMenuHook = [](QMenu* Menu, QPoint At) {
  Menu->exec(At);
};

TGlassButton::TGlassButton(QWidget* Owner) : QWidget(Owner) {
  // Qt paints the parent's background under a widget that fills nothing itself, and its
  // backing store is the one back buffer, so the button never flickers.
  setAttribute(Qt::WA_Hover);
  // Mouse tracking delivers moves without a button held, so the lit part follows the pointer.
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
  resize(57, 30);
}

TGlassButton::~TGlassButton() = default;

void TGlassButton::SetArrow(bool Value) { FArrow = Value; update(); }
void TGlassButton::SetAutoSize(bool Value) {
  FAutoSize = Value;
  if (FAutoSize) {
    QPoint size;
    BtnAutoSize(false, size);
  }
  update();
}
void TGlassButton::SetCaption(const QString& Value) {
  FCaption = Value;
  if (FAutoSize) {
    QPoint size;
    BtnAutoSize(false, size);
  }
  update();
}
void TGlassButton::SetDown(bool Value) { FDown = Value; update(); }
void TGlassButton::SetDuoStyle(bool Value) { FDuoStyle = Value; update(); }
void TGlassButton::SetImages(const TImageList* Value) { FImages = Value; update(); }
void TGlassButton::SetImageIndex(int Value) { FImageIndex = Value; update(); }
void TGlassButton::SetImageOffset(int Value) { FImageOffset = Value; update(); }
void TGlassButton::SetImageSpacing(int Value) { FImageSpacing = Value; update(); }
void TGlassButton::SetDropDownMenu(QMenu* Value) { FDropDownMenu = Value; }
// The tab stop lives only in the focus policy; a click takes focus only when it allows keyboard
// focus.
void TGlassButton::SetTabStop(bool Value) { setFocusPolicy(Value ? Qt::StrongFocus : Qt::NoFocus); }

bool TGlassButton::HasGlyph() const { return FImages && FImageIndex != -1; }

// Example: caption advance 40 and image offset 4 give 45; a 16-wide glyph with spacing 4 adds 24
// for 69, which the minimum of 27 leaves, and an arrow adds 16 for 85. Only the width is applied,
// and only when Calc is false; Size still reports the height.
void TGlassButton::BtnAutoSize(bool Calc, QPoint& Size) {
  const QFontMetrics fm(font());
  int w = FImageOffset + fm.horizontalAdvance(FCaption) + 1;
  int h = fm.height() + 8;
  if (HasGlyph()) {
    w += FImageOffset + FImages->Width() + FImageSpacing;
    h = std::max(h, FImages->Height() + 6);
  }
  w = std::max(w, 27);
  if (FArrow || FDuoStyle) w += 16;
  Size = QPoint(w, h);
  if (!Calc && width() != w) resize(w, height());
}

// Returns the current size, so layouts keep whatever size the button was given or autosized to.
QSize TGlassButton::sizeHint() const { return size(); }

void TGlassButton::Layout() {
  ArrowX = width() - 15;
  ArrowY = height() / 2 - 4;
  GlyphX = FImageOffset;
  GlyphY = 0;
  if (HasGlyph()) {
    if (FCaption.isEmpty())
      GlyphX = FArrow ? (width() - 15 - FImages->Width()) / 2 : (width() - FImages->Width()) / 2;
    GlyphY = (height() - FImages->Height()) / 2;
  }
  if (FAutoSize) {
    QPoint size;
    // Layout runs on every paint, so an autosizing button can resize itself while painting.
    BtnAutoSize(false, size);
  }
  TextX = HasGlyph() ? 2 * FImageSpacing + FImages->Width() : FImageSpacing;
  TextY = (height() - QFontMetrics(font()).height()) / 2;
}

void TGlassButton::paintEvent(QPaintEvent*) {
  Layout();
  QPainter p(this);
  const QRect r = rect();
  const int left = r.left(), top = r.top(), right = r.right() + 1, bottom = r.bottom() + 1;
  // Lit means focused, held down by SetDown, or hovered over either part.
  const bool lit = hasFocus() || FDown || FBtnIdx == 0 || FBtnIdx == 1;
  QPen outline(OutlineColor());
  p.setPen(outline);
  if (hasFocus()) {
    if (lit) p.setBrush(FillColor());
    p.drawRect(r.adjusted(0, 0, -1, -1));
  }
  // A Down button with an arrow stays lit but is not drawn sunken.
  const bool pressed = FButtonDown || (FDown && !FArrow);
  if (FBtnIdx != -1 || FDown) {
    p.setBrush(lit ? QBrush(FillColor()) : QBrush());
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.setBrush(Qt::NoBrush);
    if (FDuoStyle) p.drawLine(right - 19, top + 1, right - 19, bottom - 2);
    if (pressed) {
      auto poly = [&p](std::initializer_list<QPoint> pts) {
        const std::vector<QPoint> v(pts);
        p.drawPolyline(v.data(), static_cast<int>(v.size()));
      };
      // In duo style only the part under FBtnIdx is drawn sunken, split at the divider 19 pixels
      // from the right.
      if (FDuoStyle && FBtnIdx != 0) {
        poly({{right - 18, bottom - 2}, {right - 18, top + 1}, {right - 2, top + 1}});
        poly({{right - 2, top + 2}, {right - 2, bottom - 3}, {right - 3, bottom - 2}, {right - 18, bottom - 2}});
      } else if (FDuoStyle) {
        poly({{left + 2, bottom - 2}, {left + 1, bottom - 3}, {left + 1, top + 2}, {left + 2, top + 1},
              {right - 19, top + 1}});
        poly({{right - 20, top + 2}, {right - 20, bottom - 2}, {left + 2, bottom - 2}});
      } else {
        poly({{left + 2, bottom - 2}, {left + 1, bottom - 3}, {left + 1, top + 2}, {left + 2, top + 1},
              {right - 2, top + 1}});
        poly({{right - 2, top + 2}, {right - 2, bottom - 3}, {right - 3, bottom - 2}, {left + 2, bottom - 2}});
      }
    }
  }
  p.setBrush(Qt::NoBrush);

  const bool mainPressed = pressed && !(FDuoStyle && FBtnIdx != 0);
  const bool arrowPressed = FDuoStyle ? (pressed && FBtnIdx != 0) : pressed;
  // The pressed part's glyph and caption move down and right by one pixel.
  const int shift = mainPressed ? 1 : 0;
  if (HasGlyph()) FImages->Draw(p, GlyphX + shift, GlyphY + shift, FImageIndex, isEnabled());
  if (!FCaption.isEmpty()) {
    p.setPen(isEnabled() ? palette().color(QPalette::WindowText)
                         : palette().color(QPalette::Disabled, QPalette::WindowText));
    const QFontMetrics fm(font());
    p.drawText(TextX + shift, TextY + shift + fm.ascent(), FCaption);
  }
  if (FArrow || FDuoStyle) {
    const int s = arrowPressed ? 1 : 0;
    const int x = ArrowX + s, y = ArrowY + s;
    p.setPen(palette().color(QPalette::WindowText));
    const QPoint tri[] = {{x + 3, y + 3}, {x + 7, y + 3}, {x + 5, y + 5}, {x + 3, y + 3}, {x + 6, y + 5}};
    p.drawPolyline(tri, 5);
    p.drawLine(x + 2, y + 2, x + 9, y + 2);
  }
}

void TGlassButton::TakeFocus() {
  if (TabStop() && !hasFocus()) setFocus(Qt::MouseFocusReason);
}

void TGlassButton::mousePressEvent(QMouseEvent* Event) {
  TakeFocus();
  FPopup = false;
  if (Event->button() == Qt::LeftButton) {
    FButtonDown = true;
    // repaint rather than update shows the pressed state before any slow handler runs on release.
    FBtnIdx = InArrowPart(Event->position().toPoint().x()) ? 1 : 0;
    FPressIdx = FBtnIdx;
    repaint();
  }
}

void TGlassButton::mouseMoveEvent(QMouseEvent* Event) {
  const QPoint pt = Event->position().toPoint();
  // The lit part changes only while no button is held, so a drag keeps the part where the press
  // began.
  if (rect().contains(pt) && !FButtonDown) {
    const int idx = InArrowPart(pt.x()) ? 1 : 0;
    if (idx != FBtnIdx) {
      FBtnIdx = idx;
      update();
    }
  }
  FButtonDown = (Event->buttons() & Qt::LeftButton) != 0;
}

void TGlassButton::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton) return;
  const QPoint pt = Event->position().toPoint();
  // The click comes first, as the platform fires it on a release over the control.
  if (rect().contains(pt)) Click();
  if (!InArrowPart(pt.x())) {
    FBtnIdx = 0;
    // A plain arrow button opens its menu from the main part too, after OnClick; in every case the
    // menu opens only when the release is in the part where the press began.
    if (FArrow && !FDuoStyle && !FPopup && FPressIdx == 0) PostDropDown();
  } else {
    FBtnIdx = 1;
    if (!FPopup && FPressIdx == 1) PostDropDown();
  }
  FButtonDown = false;
  FBtnIdx = -1;
  FPopup = false;
  FPressIdx = -1;
  update();
}

void TGlassButton::mouseDoubleClickEvent(QMouseEvent* Event) {
  if (OnDblClick) OnDblClick();
  // Qt sends a double-click in place of the second press, so it is forwarded to keep that press
  // working.
  mousePressEvent(Event);
}

void TGlassButton::Click() {
  TakeFocus();
  if (FDuoStyle && FBtnIdx != 0) return;
  if (OnClick) OnClick();
}

void TGlassButton::enterEvent(QEnterEvent*) {
  FPopup = false;
  FButtonDown = false;
  FBtnIdx = -1;
  update();
  if (OnMouseEnter) OnMouseEnter();
}

void TGlassButton::leaveEvent(QEvent*) {
  // While a menu is open, leaving the button keeps its part lit.
  if (!FPopup) {
    FButtonDown = false;
    FBtnIdx = -1;
    update();
  }
  if (OnMouseLeave) OnMouseLeave();
}

void TGlassButton::keyPressEvent(QKeyEvent* Event) {
  FButtonDown = false;
  FPopup = false;
  switch (Event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter only presses; OnClick fires on the key release.
      FButtonDown = true;
      FBtnIdx = 0;
      repaint();
      Event->accept();
      return;
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (FArrow) {
        FButtonDown = true;
        FBtnIdx = FDuoStyle ? 1 : 0;
        repaint();
      }
      Event->accept();
      return;
    case Qt::Key_Left:
      // Left and Right move focus, like arrow keys across a row of buttons.
      focusNextPrevChild(false);
      return;
    case Qt::Key_Right:
      focusNextPrevChild(true);
      return;
    default:
      QWidget::keyPressEvent(Event);
  }
}

void TGlassButton::keyReleaseEvent(QKeyEvent* Event) {
  FButtonDown = false;
  FPopup = false;
  switch (Event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      FBtnIdx = -1;
      repaint();
      if (OnClick) OnClick();
      Event->accept();
      return;
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (FArrow) {
        FBtnIdx = FDuoStyle ? 1 : 0;
        // Up or Down with an arrow opens the menu on release, from the arrow part in duo style.
        PostDropDown();
      }
      Event->accept();
      return;
    default:
      QWidget::keyReleaseEvent(Event);
  }
}

void TGlassButton::focusInEvent(QFocusEvent*) { if (TabStop()) update(); }
void TGlassButton::focusOutEvent(QFocusEvent*) { if (TabStop()) update(); }
void TGlassButton::resizeEvent(QResizeEvent*) { update(); }
void TGlassButton::changeEvent(QEvent* Event) {
  if (Event->type() == QEvent::EnabledChange || Event->type() == QEvent::FontChange) update();
  QWidget::changeEvent(Event);
}

QPoint TGlassButton::MenuPoint() const {
  QPoint local(0, height());
  // The anchor is the button's bottom-left, bottom-centre or bottom-right corner in screen
  // coordinates.
  if (FDropDownAlignment == paCenter) local.setX(width() / 2);
  if (FDropDownAlignment == paRight) local.setX(width());
  return mapToGlobal(local);
}

void TGlassButton::PostDropDown() {
  QPointer<TGlassButton> self(this);
  // Queued so the menu opens after the current mouse or key handler returns; the QPointer drops
  // the call if the button is deleted first.
  QMetaObject::invokeMethod(
      this, [self] { if (self) self->DropDown(); }, Qt::QueuedConnection);
}

void TGlassButton::DropDown() {
  if (!FDropDownMenu) return;
  QPoint at = MenuPoint();
  // The part stays lit while its menu is open, wherever the mouse goes.
  FBtnIdx = FDuoStyle ? 1 : 0;
  repaint();
  FPopup = true;
  if (OnPopup) OnPopup();
  // The menu lines up with the point the alignment names.
  const int menuWidth = FDropDownMenu->sizeHint().width();
  // Example: width 57 with paRight gives x 57, and a menu 120 wide shifts left by 120 so its right
  // edge meets the button's.
  if (FDropDownAlignment == paRight) at.rx() -= menuWidth;
  if (FDropDownAlignment == paCenter) at.rx() -= menuWidth / 2;
  QPointer<TGlassButton> self(this);
  ShowMenuHook(FDropDownMenu, at);
  // The menu's event loop may delete the button, so no member is touched after that.
  if (!self) return;
  FBtnIdx = -1;
  FButtonDown = false;
  FPopup = false;
  update();
}
