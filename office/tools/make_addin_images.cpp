// Draws the add-ins' button images and writes them as a C++ source file that holds each
// as PNG bytes: make_addin_images OUTPUT.cpp
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Glyph = std::function<void(QPainter&)>;

QImage Draw(const Glyph& glyph) {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath cloud;
  cloud.addEllipse(QRectF(2, 12, 14, 14));
  cloud.addEllipse(QRectF(8, 4, 17, 17));
  cloud.addEllipse(QRectF(17, 11, 13, 13));
  cloud.addRoundedRect(QRectF(8, 16, 16, 10), 3, 3);
  p.fillPath(cloud.simplified(), QColor(0x1E, 0x6F, 0xC8));
  p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  glyph(p);
  p.end();
  return image;
}

void Arrow(QPainter& p, bool up) {
  const double tip = up ? 9 : 23, tail = up ? 23 : 9, side = up ? 14 : 18;
  p.drawLine(QPointF(16, tail), QPointF(16, tip));
  p.drawLine(QPointF(11, side), QPointF(16, tip));
  p.drawLine(QPointF(21, side), QPointF(16, tip));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_addin_images OUTPUT.cpp\n");
    return 2;
  }
  const std::vector<std::pair<std::string, Glyph>> images = {
      {"CloudFileOpen", [](QPainter& p) { Arrow(p, false); }},
      {"CloudFileSave", [](QPainter& p) { Arrow(p, true); }},
      {"CloudFileLock",
       [](QPainter& p) {
         p.drawArc(QRectF(12, 8, 8, 10), 0, 180 * 16);
         p.setBrush(Qt::white);
         p.drawRect(QRectF(10.5, 14, 11, 8));
       }},
      {"CloudFileComments",
       [](QPainter& p) {
         p.drawRoundedRect(QRectF(9, 9, 14, 9), 2, 2);
         p.drawLine(QPointF(12, 18), QPointF(11, 23));
         p.drawLine(QPointF(11, 23), QPointF(16, 18));
       }},
      {"CloudMailBackup",
       [](QPainter& p) {
         p.drawRect(QRectF(9, 11, 14, 10));
         p.drawLine(QPointF(9, 11), QPointF(16, 17));
         p.drawLine(QPointF(23, 11), QPointF(16, 17));
       }},
      {"CloudFileShare",
       [](QPainter& p) {
         p.drawEllipse(QRectF(8, 12, 8, 8));
         p.drawEllipse(QRectF(16, 12, 8, 8));
       }},
      {"CloudFileUpload",
       [](QPainter& p) {
         Arrow(p, true);
         p.drawLine(QPointF(10, 24), QPointF(22, 24));
       }},
  };

  std::ofstream out(argv[1], std::ios::binary);
  out << "// Made by tools/make_addin_images.cpp; do not edit.\n"
         "#include \"office/addin_images.h\"\n\n#include <string>\n\nnamespace addin_images {\nnamespace {\n\n";
  int n = 0;
  for (const auto& [name, glyph] : images) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!Draw(glyph).save(&buffer, "PNG")) return 1;
    out << "const std::vector<std::uint8_t> kImage" << n++ << " = {";
    for (int i = 0; i < png.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << int(static_cast<unsigned char>(png[i])) << ",";
    out << "};\n";
  }
  out << "\nbool SameName(std::string_view a, std::string_view b) {\n"
         "  if (a.size() != b.size()) return false;\n"
         "  for (std::size_t i = 0; i < a.size(); ++i) {\n"
         "    char x = a[i], y = b[i];\n"
         "    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);\n"
         "    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);\n"
         "    if (x != y) return false;\n"
         "  }\n  return true;\n}\n\n}  // namespace\n\n"
         "const std::vector<std::uint8_t>* FindImage(std::string_view Name) {\n";
  n = 0;
  for (const auto& entry : images)
    out << "  if (SameName(Name, \"" << entry.first << "\")) return &kImage" << n++ << ";\n";
  out << "  return nullptr;\n}\n\n}  // namespace addin_images\n";
  return out.good() ? 0 : 1;
}
