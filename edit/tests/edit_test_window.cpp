// A window of another program that has the focus, as a browser has when the user clicks
// a link: the edit handler's windows open beside it without taking the focus.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Browser"));
  window.setGeometry(0, 0, 320, 200);
  window.show();
  window.activateWindow();
  return app.exec();
}
