/*
 * Puts text on the clipboard and, on X11 or Wayland, also hands it to a separate holder process
 * through a private temporary file, so the text outlives this program. The file is the only
 * channel between the two. The holder reads and deletes it, and this side deletes it only when the
 * holder did not start.
 */
#include "dialog/clipboard_text.h"

#include "client/qxutils.h"
#include "client/velmoapps_common.h"
#include "dialog/dialog_hooks.h"
#include "platform/processes.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

void PutTextOnClipboard(const std::string& Text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(Text));
  const QString platform = QGuiApplication::platformName();
  // On any other platform name the clipboard is set without a helper.
  if (platform == "xcb" || platform.startsWith("wayland")) StartClipboardHolder(Text);
}

pid_t StartClipboardHolder(const std::string& Text, const std::string& Program) {
  const std::string program =
      Program.empty() ? QCoreApplication::applicationDirPath().toStdString() + "/" + kClipboardHolderName : Program;
  std::string path = TempFolder() + "velmo-clipboard-XXXXXX";
  // mkstemp replaces the XXXXXX in place, which is why path's own buffer is passed to it.
  const int fd = mkstemp(path.data());  // mode 0600
  if (fd < 0) {
    WriteLog("The clipboard text could not be kept for later: " + std::to_string(errno), kDialogLogTag, true);
    return 0;
  }
  std::size_t written = 0;
  while (written < Text.size()) {
    const ssize_t n = ::write(fd, Text.data() + written, Text.size() - written);
    // An interrupted write is retried. Any other error, or a write of zero bytes, ends the loop
    // with written short of the full size.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  int error = 0;
  // A partly written file is never handed on, so the holder is given either the whole text or
  // nothing.
  const pid_t pid = written == Text.size() ? platform::processes::start({program, path}, {}, &error) : 0;
  if (pid == 0) {
    ::unlink(path.c_str());
    WriteLog("The clipboard helper " + program + " did not start (error " + std::to_string(error) +
                 "); the clipboard is empty once this program ends.",
             kDialogLogTag, true);
  }
  return pid;
}
