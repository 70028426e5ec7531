/*
 * Builds the tray icon's images. The application icon comes from an icon file beside the program,
 * or is drawn when that file is absent or yields no image. The grey copy maps every pixel to a
 * grey level and makes the background's level transparent, so both steps rely on TrayGreyLevel.
 */
#include "drive/tray_images.h"

#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

QImage ApplicationIconImage(const QString& ProgramFolder) {
  const QString file = ProgramFolder + QStringLiteral("/Velmo.Default.ico");
  if (QFileInfo::exists(file)) {
    QIcon icon(file);
    QImage image = icon.pixmap(32, 32).toImage();
    // A file that exists but gives a null pixmap falls through to the drawn icon.
    if (!image.isNull()) return image.convertToFormat(QImage::Format_ARGB32);
  }
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1f, 0x6f, 0xd0));
  p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  // A drive's outline with a "V" above it.
  p.setBrush(QColor(0xf4, 0xf7, 0xfb));
  p.drawRoundedRect(QRectF(6, 20, 20, 7), 2, 2);
  QPainterPath v;
  v.moveTo(8, 5);
  v.lineTo(12.5, 5);
  v.lineTo(16, 13);
  v.lineTo(19.5, 5);
  v.lineTo(24, 5);
  v.lineTo(17.8, 18);
  v.lineTo(14.2, 18);
  v.closeSubpath();
  p.drawPath(v);
  p.setBrush(QColor(0x2e, 0xc2, 0x7e));
  p.drawEllipse(QRectF(21, 22, 3, 3));
  p.end();
  return image;
}

int TrayGreyLevel(int Red, int Green, int Blue) {
  const int mean = static_cast<int>(std::lround((Red + Green + Blue) / 3.0));
  // Results run from 96 (black) to 223 (white). For the background (125, 22, 0): mean 147/3 = 49,
  // then 49/2 = 24, plus 96 gives 120.
  return mean / 2 + 96;
}

QImage GreyTrayImage(const QImage& Image) {
  const QColor background(0x7D, 0x16, 0x00);  // the colour value 5757 (0x00BBGGRR)
  const int transparent = TrayGreyLevel(background.red(), background.green(), background.blue());
  QImage bitmap(Image.size(), QImage::Format_ARGB32);
  // Filling first lets Image's transparent parts show the background, whose level later becomes
  // transparent.
  bitmap.fill(background);
  {
    QPainter p(&bitmap);
    p.drawImage(0, 0, Image);
  }
  for (int y = 0; y < bitmap.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
    for (int x = 0; x < bitmap.width(); ++x) {
      const int g = TrayGreyLevel(qRed(line[x]), qGreen(line[x]), qBlue(line[x]));
      // Any pixel whose level is 120 turns transparent, whether it came from the background or
      // from Image itself.
      line[x] = g == transparent ? qRgba(0, 0, 0, 0) : qRgb(g, g, g);
    }
  }
  return bitmap;
}
