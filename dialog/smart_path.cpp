/*
 * Draws a clickable breadcrumb of a folder path. SetPath splits the path into segments, and
 * CalcPathOffset decides how many leading segments to hide when the widget is too narrow. Parts
 * lays out the shown segments, each followed by an arrow. Mouse moves run HitTest to mark the part
 * under the cursor hot for paintEvent. Pressing a segment sets the path to that segment's prefix
 * and calls OnPathChanged, and pressing an arrow opens CustomPopupMenu through ShowMenuHook.
 * FHotPos uses -2 for no segment and -1 for the first arrow when nothing is hidden.
 */
#include "dialog/smart_path.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionViewItem>

// A static hook shared by every instance. By default it runs the menu modally at the given global
// point.
std::function<void(QMenu*, QPoint)> TSmartPath::ShowMenuHook = [](QMenu* Menu, QPoint At) { Menu->exec(At); };

TSmartPath::TSmartPath(QWidget* Owner) : QWidget(Owner) {
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  BorderColor = palette().color(QPalette::Midlight);
  // Text measurement can be replaced; by default it uses the widget's font metrics.
  TextWidth = [this](const QString& Text) { return fontMetrics().horizontalAdvance(Text); };
  resize(150, 30);
}

void TSmartPath::SetPath(const QString& Value) {
  if (Value.isEmpty()) {
    FPath.clear();
    FPaths.clear();
    FPathOff = 0;
    update();
    return;
  }
  if (Value == FPath) return;
  FPath = Value.endsWith('/') ? Value : Value + '/';
  // Example: "a/b" becomes "a/b/", which splits to ["a", "b", ""], and removeLast leaves ["a",
  // "b"]. "/x" leaves ["", "x"], whose first segment is empty.
  FPaths = FPath.split('/');
  FPaths.removeLast();  // the empty text after the final "/"
  // A path of "//host/..." keeps its leading "//" on the first segment.
  if (FPath.startsWith("//")) {
    while (!FPaths.isEmpty() && FPaths.first().isEmpty()) FPaths.removeFirst();
    // Example: "//host/share/" splits to ["", "", "host", "share"], which becomes ["//host",
    // "share"].
    if (!FPaths.isEmpty()) FPaths.first().prepend("//");
  }
  FClicked = false;
  FPopUp = false;
  FPathOff = CalcPathOffset();
  update();
}

int TSmartPath::SegmentWidth(int Index) const { return TextWidth(FPaths.at(Index)); }

// Estimates the needed width as the picture area plus, for each segment, its text, the image
// height and 8. It returns how many leading segments must be hidden. Example: with h=16, width 200
// and segment widths 50, 60 and 70, total = 24 + 74 + 84 + 94 = 276. That leaves an excess of 84
// over a room of 192, and hiding two segments covers it (84-74=10, then 10-84<0).
int TSmartPath::CalcPathOffset() const {
  if (FPaths.isEmpty()) return 0;
  const int h = ImageHeight();
  int total = h + 8;
  for (int i = 0; i < FPaths.size(); ++i) total += SegmentWidth(i) + h + 8;
  const int room = width() - 8;
  if (room > total) return 0;
  int excess = total - room;
  int count = 0;
  for (int i = 0; i < FPaths.size(); ++i) {
    excess -= SegmentWidth(i) + h + 8;
    ++count;
    if (excess <= 0) return count;
  }
  return static_cast<int>(FPaths.size());
}

std::vector<TSmartPath::TPart> TSmartPath::Parts() const {
  std::vector<TPart> parts;
  const int h = ImageHeight();
  // FPathOff can be stale after the segments change, so it is clamped to the segment count.
  const int off = std::min<int>(FPathOff, static_cast<int>(FPaths.size()));
  QString path;
  // Hidden segments still count toward the prefix, so each part's PathSoFar is the full path up to
  // it.
  for (int i = 0; i < off; ++i) path += FPaths.at(i) + '/';
  int x = h + 8;
  const bool allHidden = off >= FPaths.size();
  // The arrow before the first shown segment.
  parts.push_back(TPart{x, x + 16, true, off - 1, true, kHomeFolder});
  x += 16;
  for (int i = off; i < FPaths.size(); ++i) {
    const int w = SegmentWidth(i) + 10;
    path += FPaths.at(i) + '/';
    parts.push_back(TPart{x, x + w, false, i, true, path});
    x += w;
    // The arrow after the last segment is laid out but not drawn, and only drawn parts are
    // hit-tested.
    parts.push_back(TPart{x, x + 16, true, i, i + 1 < FPaths.size(), path});
    x += 16;
  }
  (void)allHidden;  // with every segment hidden, the one arrow drawn is the first part
  return parts;
}

void TSmartPath::HitTest(QPoint Point) {
  const int h = ImageHeight();
  const bool down = FClicked;
  // The picture area goes hot without a segment, so FHotPos keeps the -2 that callers set before
  // HitTest.
  if (Point.x() >= 0 && Point.x() <= h + 8) {
    FState = down ? spButtonPressed : spButtonHot;
    FHotIsArrow = false;
    return;
  }
  FPathOff = CalcPathOffset();
  FState = spNormal;
  if (Point.x() < 0) return;
  for (const TPart& part : Parts()) {
    if (!part.Drawn || Point.x() < part.Left || Point.x() > part.Right) continue;
    FState = part.IsArrow ? (down ? spArrowPressed : spArrowHot) : (down ? spButtonPressed : spButtonHot);
    FHotIsArrow = part.IsArrow;
    // The popup position is in global coordinates: near the part's right edge, at the widget's
    // bottom line.
    FPopupPos = mapToGlobal(QPoint(part.Right - h + 2, height() - 1));
    FPopupPath = part.PathSoFar;
    FHotPos = part.Segment;
    return;
  }
}

void TSmartPath::ResetHotState() {
  // -2 means that no segment is hot, so paintEvent lights nothing.
  FHotPos = -2;
  FHotPt = QPoint(-1, -1);
  FState = spNormal;
  FPopupPath.clear();
  FClicked = false;
  FPopUp = false;
  update();
}

void TSmartPath::resizeEvent(QResizeEvent*) {
  FPathOff = CalcPathOffset();
  update();
}

void TSmartPath::DrawPart(QPainter& Painter, const QRect& Rect, bool IsArrow, TspItemState State,
                          const QString& Text, bool ArrowOfHotText) {
  const bool pressed = State == spButtonPressed || State == spArrowPressed;
  // Every state other than spNormal counts as hot, whether hovered or pressed.
  const bool hot = State != spNormal;
  QRect r = Rect;
  if (IsArrow) r.setLeft(r.left() - 1);
  QColor textColor = palette().color(QPalette::WindowText);
  if (hot) {
    if (UseVisualStyles) {
      textColor = Qt::black;
      QStyleOptionViewItem opt;
      opt.initFrom(this);
      opt.rect = r;
      opt.state = QStyle::State_Enabled | (pressed ? (QStyle::State_Selected | QStyle::State_Sunken) : QStyle::State_MouseOver);
      opt.showDecorationSelected = true;
      // Styles draw the hover look of an item only through its background.
      if (!pressed) {
        QColor hover = palette().color(QPalette::Highlight);
        hover.setAlpha(60);
        opt.backgroundBrush = hover;
      }
      opt.viewItemPosition = QStyleOptionViewItem::OnlyOne;
      style()->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, &Painter, this);
    } else {
      // A segment's frame is drawn dim (Dark) when the hover is on its arrow, and Highlight when
      // the hover is on the segment itself.
      const QColor frame = ArrowOfHotText ? palette().color(QPalette::Dark) : palette().color(QPalette::Highlight);
      Painter.setPen(frame);
      Painter.setBrush(palette().color(QPalette::Button));
      Painter.drawRect(r.adjusted(0, 0, -1, -1));
      if (pressed) Painter.drawRect(r.adjusted(-1, -1, 0, 0));
      Painter.setBrush(Qt::NoBrush);
    }
  }
  if (!IsArrow) {
    Painter.setPen(textColor);
    const QRect tr = pressed ? Rect.translated(1, 1) : Rect;
    Painter.drawText(tr, Qt::AlignCenter | Qt::TextSingleLine, Text);
    return;
  }
  Painter.setPen(Qt::gray);
  // The arrow points right when idle and down when pressed; it is drawn as small polylines centred
  // vertically.
  const int x = Rect.right() - 13, y = (height() - 8) / 2 + 2;
  if (!pressed) {
    const QPoint pts[] = {{x + 4, y}, {x + 4, y + 4}, {x + 6, y + 2}, {x + 4, y}, {x + 5, y + 3}, {x + 3, y - 1}, {x + 3, y + 6}};
    Painter.drawPolyline(pts, 7);
  } else {
    const QPoint pts[] = {{x + 3, y + 3}, {x + 7, y + 3}, {x + 5, y + 5}, {x + 3, y + 3}, {x + 6, y + 5}};
    Painter.drawPolyline(pts, 5);
    Painter.drawLine(x + 2, y + 2, x + 9, y + 2);
  }
}

void TSmartPath::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Base));
  // A single border is a plain line outside the frame, which is always drawn.
  QRect frame = rect();
  if (BorderSingle) {
    p.setPen(palette().color(QPalette::Shadow));
    p.drawRect(frame.adjusted(0, 0, -1, -1));
    frame.adjust(1, 1, -1, -1);
  }
  p.setPen(BorderColor);
  p.drawRect(frame.adjusted(0, 0, -1, -1));
  const int h = ImageHeight();
  const QRect area = frame.adjusted(1, 1, -1, -1);
  // Hot or pressed with no segment of its own (the first arrow, the picture area, or
  // nothing hidden): the picture area and the first arrow light up together.
  if (FState != spNormal && (FHotPos == -1 || FHotPos == -2)) {
    DrawPart(p, QRect(area.left(), area.top(), h + 8, area.height()), false, FState, {}, false);
    DrawPart(p, QRect(h + 8, area.top(), 16, area.height()), true, FState, {}, false);
  }
  if (Images && Images->Has(ImageIndex)) Images->Draw(p, 4, (height() - Images->Height()) / 2, ImageIndex);
  for (const TPart& part : Parts()) {
    if (!part.Drawn) continue;
    // FHotPos >= -1 never lets -2 match a part, and -1 lights only the first arrow.
    const bool hotSegment = FState != spNormal && part.Segment == FHotPos && FHotPos >= -1;
    const TspItemState state = hotSegment ? FState : spNormal;
    const QString text = part.IsArrow ? QString() : FPaths.at(part.Segment);
    DrawPart(p, QRect(part.Left, area.top(), part.Right - part.Left, area.height()), part.IsArrow, state, text,
             hotSegment && !part.IsArrow && FHotIsArrow);
  }
}

void TSmartPath::mouseMoveEvent(QMouseEvent* Event) {
  FHotPt = Event->position().toPoint();
  // FHotPos is reset because HitTest sets it only when a part is under the point.
  FHotPos = -2;
  HitTest(FHotPt);
  update();
}

void TSmartPath::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(Event);
    return;
  }
  FHotPt = Event->position().toPoint();
  FHotPos = -2;
  FPopupPath.clear();
  HitTest(FHotPt);
  const TspItemState was = FState;
  if (was == spArrowHot) {
    FClicked = true;
    FState = spArrowPressed;
    repaint();
    // The menu opens only when the arrow has a path and a menu is set. The QPointer check covers
    // the widget being destroyed while the modal menu ran.
    if (!FPopupPath.isEmpty() && CustomPopupMenu) {
      FPopUp = true;
      QPointer<TSmartPath> self(this);
      ShowMenuHook(CustomPopupMenu, FPopupPos);
      if (!self) return;
    }
    QPointer<TSmartPath> self(this);
    // The reset is queued until after the current event. Until then, FPopUp stops release and
    // leave from clearing the pressed look.
    QMetaObject::invokeMethod(this, [self] { if (self) self->ResetHotState(); }, Qt::QueuedConnection);
    return;
  }
  if (was == spButtonHot) {
    if (ClickSetPath) {
      // The picture area leads to the first segment, the root of the path; a segment ends
      // the path at itself.
      QString target = FPopupPath;
      // FHotPos of -2 here means the picture area, whose target is the first segment followed by
      // "/".
      if (FHotPos == -2) target = FPaths.isEmpty() ? QString() : FPaths.first() + '/';
      if (target == kHomeFolder) target.clear();
      SetPath(target);
      if (OnPathChanged) OnPathChanged();
    }
    return;
  }
  // Any other state records the whole path as the popup path.
  FPopupPath = FPath;
}

void TSmartPath::mouseReleaseEvent(QMouseEvent*) {
  // While the popup is open, the pressed look stays.
  if (!FPopUp) {
    FClicked = false;
    update();
  }
}

void TSmartPath::enterEvent(QEnterEvent*) {
  update();
  if (OnMouseEnter) OnMouseEnter();
}

void TSmartPath::leaveEvent(QEvent*) {
  // Leaving the widget while the popup is open keeps the hot state; the queued reset clears it
  // later.
  if (!FPopUp) ResetHotState();
  if (OnMouseLeave) OnMouseLeave();
}

void TSmartPath::focusInEvent(QFocusEvent*) {
  if (OnEnter) OnEnter();
}

void TSmartPath::focusOutEvent(QFocusEvent*) {
  if (OnExit) OnExit();
  // As on leave, a focus loss caused by the popup does not clear the state.
  if (!FPopUp) ResetHotState();
}
