// Test helper on an X server: "read" prints the clipboard's text once it has some (at most
// 10 s); "take TEXT" puts TEXT on the clipboard and keeps it for half a second.
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (argc == 2 && std::strcmp(argv[1], "read") == 0) {
    QElapsedTimer clock;
    clock.start();
    QString text;
    while ((text = clipboard->text()).isEmpty() && clock.elapsed() < 10000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      QThread::msleep(50);
    }
    std::fputs(text.toUtf8().constData(), stdout);
    return text.isEmpty() ? 1 : 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "take") == 0) {
    clipboard->setText(QString::fromUtf8(argv[2]));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return 0;
  }
  return 2;
}
