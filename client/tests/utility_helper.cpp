// A small program for the process tests of the utility routines. Tests run copies of it
// under names of their own (dotted, like the suite's programs), so that routines that go
// by the executable's name reach only the copies of one test.
//
//   utility_helper window <class> <log>   a window answering its program messages
//   utility_helper stubborn <log>         ignores SIGTERM
//   utility_helper idle                   waits forever
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "platform/messages.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace messages = platform::messages;

namespace {

std::string g_log;

void log_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void log_line(const std::string& line) { log_line(g_log, line); }

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "idle") wait_forever();
  if (mode == "stubborn" && argc == 3) {
    g_log = argv[2];
    ::signal(SIGTERM, SIG_IGN);
    log_line("ready");
    wait_forever();
  }
  if (mode != "window" || argc != 4) return 2;
  g_log = argv[3];

  QCoreApplication app(argc, argv);
  const unsigned show = RegisterShowMessage();
  const unsigned folder = RegisterFolderMessage();
  const unsigned close = RegisterCloseMessage();
  messages::Window window(argv[2]);
  window.on_message([&](unsigned message, messages::WParam w, messages::LParam) {
    if (message == close) {
      log_line("close");
      QCoreApplication::quit();
    } else if (message == folder) {
      const auto id = FolderIdFromMessage(w);
      log_line(id ? "folder " + std::to_string(*id) : std::string("folder refused"));
    } else if (message == show) {
      log_line("show");
    } else {
      log_line("msg " + messages::message_name(message));
    }
  });
  window.on_copy_data([](const messages::CopyData& data) {
    std::string file;
    if (IsDropFiles(data, file))
      log_line("drop " + file);
    else
      log_line("copy " + std::to_string(data.dw_data) + " " + std::to_string(data.wparam) + " " +
               CopyDataText(data.bytes));
    return messages::LResult{1};
  });
  log_line("ready " + messages::message_name(close) + " " + messages::message_name(folder));
  return app.exec();
}
