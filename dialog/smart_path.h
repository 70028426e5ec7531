// TSmartPath: the breadcrumb address bar of the open/save dialog. It shows a path such as
// Cloud/Projects/2024/ as a picture followed by clickable segments, each with an arrow.
// A click on a segment makes the path end there and raises OnPathChanged; a click on an
// arrow opens CustomPopupMenu for that place (the owner fills it in the menu's
// aboutToShow, reading PopupPath()). When the row is too wide, leading segments are
// hidden and the first arrow, whose popup path is the word "HomeFolder", stands for them.
//
// Geometry (H = the image height, 20 without images): the picture area from 0 to H + 8,
// then alternately an arrow part of 16 pixels and a segment part of its text width + 10,
// starting with the arrow before the first shown segment; the arrow after the last
// segment is not drawn unless every segment is hidden. Text widths come from TextWidth
// (the font's by default), so tests can fix them.
#pragma once

#include "client/ui/image_list.h"

#include <QColor>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

class QMenu;

enum TspItemState { spNormal, spButtonPressed, spArrowPressed, spButtonHot, spArrowHot };

// The popup path of the first arrow.
inline constexpr const char* kHomeFolder = "HomeFolder";

class TSmartPath : public QWidget {
 public:
  explicit TSmartPath(QWidget* Owner = nullptr);

  // ---- Properties ----------------------------------------------------------------------
  QString Path() const { return FPath; }
  // Ends the path in "/"; the same text again changes nothing; never raises OnPathChanged.
  void SetPath(const QString& Value);
  bool ClickSetPath = true;
  QMenu* CustomPopupMenu = nullptr;  // not owned
  const TImageList* Images = nullptr;  // not owned
  int ImageIndex = -1;
  QColor BorderColor;
  bool BorderSingle = false;
  // Drawn with the desktop style's item-view panel for hot and pressed parts; off: frames.
  bool UseVisualStyles = true;

  std::function<void()> OnPathChanged;
  std::function<void()> OnEnter;
  std::function<void()> OnExit;
  std::function<void()> OnMouseEnter;
  std::function<void()> OnMouseLeave;
  // The width of a segment's text.
  std::function<int(const QString& Text)> TextWidth;

  // Shows the menu at the screen point and returns when it closed (tests replace it).
  static std::function<void(QMenu*, QPoint)> ShowMenuHook;

  // ---- Layout and state ----------------------------------------------------------------
  struct TPart {
    int Left = 0;
    int Right = 0;  // inclusive
    bool IsArrow = false;
    int Segment = -1;  // the segment it belongs to (the first arrow: the last hidden one)
    bool Drawn = true;
    QString PathSoFar;  // the popup path a hit gives
  };
  // The parts from x = H + 8 for the current offset.
  std::vector<TPart> Parts() const;
  QStringList Segments() const { return FPaths; }
  int ImageHeight() const { return Images ? Images->Height() : 20; }
  // How many leading segments must hide for the client width.
  int CalcPathOffset() const;
  int PathOff() const { return FPathOff; }

  // Finds what lies under Point (client coordinates) and sets the state below.
  void HitTest(QPoint Point);
  TspItemState State() const { return FState; }
  int HotPos() const { return FHotPos; }
  QString PopupPath() const { return FPopupPath; }
  QPoint PopupPos() const { return FPopupPos; }
  bool MenuOpen() const { return FPopUp; }
  // Clears the hot state (after a menu closed, on focus loss).
  void ResetHotState();

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;

 private:
  int SegmentWidth(int Index) const;
  void DrawPart(class QPainter& Painter, const QRect& Rect, bool IsArrow, TspItemState State, const QString& Text,
                bool ArrowOfHotText);

  QString FPath;
  QStringList FPaths;
  int FPathOff = 0;
  TspItemState FState = spNormal;
  QPoint FHotPt{-1, -1};
  int FHotPos = -2;
  bool FClicked = false;
  bool FPopUp = false;
  bool FHotIsArrow = false;
  QString FPopupPath;
  QPoint FPopupPos;
};
