/*
 * Supplies the program's icon: the shipped .ico file beside the program when it loads and renders,
 * otherwise a set of icons painted in code. The painting is done once in a 32-unit design space
 * and scaled to each size, so one drawing serves every size.
 */
#include "edit/edit_icon.h"

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap drawn_icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // With the drawing scaled to 32 units, every coordinate below is written once; at size 16 each
  // unit is half a pixel.
  p.scale(size / 32.0, size / 32.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xd9, 0x6a, 0x1e));
  p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  // A page with its corner folded.
  QPainterPath page;
  page.moveTo(7, 5);
  page.lineTo(19, 5);
  page.lineTo(24, 10);
  page.lineTo(24, 27);
  page.lineTo(7, 27);
  page.closeSubpath();
  p.setBrush(QColor(0xfb, 0xf7, 0xf2));
  p.drawPath(page);
  p.setBrush(QColor(0xe8, 0xc9, 0xa8));
  p.drawPolygon(QPolygonF({QPointF(19, 5), QPointF(19, 10), QPointF(24, 10)}));
  // A pencil across it.
  p.translate(16, 18);
  p.rotate(-45);
  p.setBrush(QColor(0x2b, 0x3a, 0x55));
  p.drawRect(QRectF(-8, -2, 13, 4));
  p.setBrush(QColor(0xf2, 0xc1, 0x4e));
  p.drawPolygon(QPolygonF({QPointF(5, -2), QPointF(9, 0), QPointF(5, 2)}));
  p.end();
  return QPixmap::fromImage(image);
}

}  // namespace

QIcon EditApplicationIcon(const QString& ProgramFolder) {
  const QString file = ProgramFolder + QStringLiteral("/Velmo.Default.ico");
  if (QFileInfo::exists(file)) {
    const QIcon icon(file);
    // An existing file can still fail to decode, so a non-null 32-pixel pixmap is required before
    // the file is used instead of the drawn icon.
    if (!icon.isNull() && !icon.pixmap(32, 32).isNull()) return icon;
  }
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(drawn_icon(size));
  return icon;
}
