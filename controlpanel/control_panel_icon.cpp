/*
 * Paints the control panel's icon in code rather than loading it from a file. Each size is drawn
 * on a 32-unit grid scaled to its pixel size: a rounded square, then a gear with a round hole,
 * built as one path filled even-odd. ControlPanelIcon collects six sizes into one QIcon.
 */
#include "controlpanel/control_panel_icon.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace {

QPixmap drawn_icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Scaling lets every size share the 32-unit coordinates; for example, size 16 scales by 0.5.
  p.scale(size / 32.0, size / 32.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1f, 0x6f, 0xd0));
  p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  // A gear: eight teeth around a ring.
  QPainterPath gear;
  const double pi = 3.14159265358979;
  // Sixteen arcs of pi/8 each alternate between radius 11.5 and 8.5, so the eight even-numbered
  // arcs form the teeth.
  for (int i = 0; i < 16; ++i) {
    const double a0 = (i - 0.5) * pi / 8, a1 = (i + 0.5) * pi / 8;
    const double r = i % 2 == 0 ? 11.5 : 8.5;
    const QPointF from(16 + r * std::cos(a0), 16 + r * std::sin(a0));
    const QPointF to(16 + r * std::cos(a1), 16 + r * std::sin(a1));
    if (i == 0) gear.moveTo(from);
    else gear.lineTo(from);
    gear.lineTo(to);
  }
  gear.closeSubpath();
  gear.addEllipse(QPointF(16, 16), 4, 4);
  // With even-odd filling, the inner ellipse becomes a hole in the gear.
  gear.setFillRule(Qt::OddEvenFill);
  p.setBrush(QColor(0xf4, 0xf7, 0xfb));
  p.drawPath(gear);
  p.end();
  return QPixmap::fromImage(image);
}

}  // namespace

QIcon ControlPanelIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(drawn_icon(size));
  return icon;
}
