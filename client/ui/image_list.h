// A list of equally sized pictures addressed by index, as the toolbar buttons, the address
// bar and the list view draw them.
#pragma once

#include <QIcon>
#include <QPainter>
#include <QSize>

#include <vector>

struct TImageList {
  QSize Size{16, 16};
  std::vector<QIcon> Icons;

  int Width() const { return Size.width(); }
  int Height() const { return Size.height(); }
  int Count() const { return static_cast<int>(Icons.size()); }
  bool Has(int Index) const { return Index >= 0 && Index < Count(); }
  // Draws picture Index with its top-left at (X, Y); desaturated when not Enabled.
  void Draw(QPainter& Painter, int X, int Y, int Index, bool Enabled = true) const {
    if (!Has(Index)) return;
    Icons[Index].paint(&Painter, X, Y, Size.width(), Size.height(), Qt::AlignCenter,
                       Enabled ? QIcon::Normal : QIcon::Disabled);
  }
};
