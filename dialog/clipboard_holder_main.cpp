// velmo-clipboard-holder FILE: puts the text of FILE (a private file that Velmo.Dialog
// wrote, deleted here once read) on the clipboard and keeps it there until another
// program takes the clipboard, or for at most kClipboardHoldMinutes. X11 and Wayland drop
// clipboard data when its owner ends; this program outlives the dialog that made the text.
#include "dialog/clipboard_text.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t kMaxTextBytes = 1 << 20;

// The file's text when it is a regular file of ours, no link, of a sane size.
bool ReadPrivateFile(const char* Path, std::string& Text) {
  const int fd = ::open(Path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                  (st.st_mode & 077) == 0 && st.st_size <= kMaxTextBytes;
  if (ok) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      Text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::string text;
  const bool read = ReadPrivateFile(argv[1], text);
  ::unlink(argv[1]);
  if (!read) {
    std::fprintf(stderr, "%s: cannot read the text\n", argv[0]);
    return 1;
  }
  // XWayland takes a clipboard without a focused window; a pure Wayland client does not.
  if (!std::getenv("QT_QPA_PLATFORM") && std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "xcb", 1);
  QGuiApplication app(argc, argv);
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QString::fromStdString(text));
  QObject::connect(clipboard, &QClipboard::dataChanged, &app, [clipboard] {
    if (!clipboard->ownsClipboard()) QCoreApplication::quit();
  });
  QTimer::singleShot(std::chrono::minutes(kClipboardHoldMinutes), &app, &QCoreApplication::quit);
  return app.exec();
}
