// Saves a picture of the whole screen of the X display in $DISPLAY as the PNG file named
// by the first argument.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2 || !QGuiApplication::primaryScreen()) return 2;
  const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
  if (picture.isNull()) {
    std::fprintf(stderr, "screen grab: nothing grabbed\n");
    return 1;
  }
  if (!picture.save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "screen grab: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
