// A small program for the tests of program messages, single instance and atoms: it
// opens a window or holds a lock or an atom, and writes what happens to a log file, one
// line per event, so that a test can wait for a line.
//
//   message_helper window <class> <log> [peer class]
//   message_helper lock <name> <log>
//   message_helper atom <name> <log>
//   message_helper hidden <log>
//   message_helper idle
//   message_helper raw-copy <socket path> <window handle>   exit 0 answered, 3 not, 4 no connection
//   message_helper program-name <log> <go file>   logs "waiting", then, once <go file>
//                                                 exists, "name <program file name>"
// A copy whose name starts with "fake-pkexec" acts as pkexec: it appends its arguments to
// $VELMO_FAKE_PKEXEC_LOG, exits 126 when $VELMO_FAKE_PKEXEC is "dismiss", 127 when "deny",
// and otherwise becomes the program it was given.
#include "platform/atoms.h"
#include "platform/folders.h"
#include "platform/message_wire.h"
#include "platform/messages.h"
#include "platform/processes.h"
#include "platform/single_instance.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

std::string g_log;

void log_line(const std::string& line) {
  int fd = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto text = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// Copy-data commands:
//   echo:<text>          answer the text's length
//   dwdata               answer -1 when dwData is our number of "Velmo.FileMessage", else dwData
//   call:<class>:<rest>  send <rest> to the window of <class>; answer its answer + 1000
//   bcast:<name>         broadcast <name> with 0, 0; answer 1
messages::LResult answer(const messages::CopyData& cd) {
  const std::string& p = cd.bytes;
  if (p.starts_with("echo:")) return static_cast<messages::LResult>(p.size() - 5);
  if (p == "dwdata")
    return cd.dw_data == messages::register_message("Velmo.FileMessage") ? -1
                                                                          : static_cast<messages::LResult>(cd.dw_data);
  if (p.starts_with("call:")) {
    auto colon = p.find(':', 5);
    if (colon == std::string::npos) return -2;
    auto target = messages::find_window(p.substr(5, colon - 5));
    auto r = messages::send_copy_data(target, 0, 0, p.substr(colon + 1), 30s);
    return r ? *r + 1000 : -3;
  }
  if (p.starts_with("bcast:")) return messages::broadcast(p.substr(6), 0, 0) ? 1 : 0;
  return 0;
}

int fake_pkexec(int argc, char** argv) {
  std::string line = "pkexec";
  for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
  if (const char* log = std::getenv("VELMO_FAKE_PKEXEC_LOG")) {
    g_log = log;
    log_line(line);
  }
  const char* answer = std::getenv("VELMO_FAKE_PKEXEC");
  if (answer && std::string(answer) == "dismiss") return 126;
  if (answer && std::string(answer) == "deny") return 127;
  if (argc < 2 || argv[1][0] != '/') return 127;  // pkexec takes absolute paths only
  ::execv(argv[1], argv + 1);
  return 127;
}

int raw_copy(const char* path, const char* handle) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 4;
  }
  messages::wire::Request r;
  r.kind = messages::wire::Kind::copy_data;
  r.target = std::strtoull(handle, nullptr, 10);
  r.payload = "echo:stranger";
  auto frame = messages::wire::encode(r);
  [[maybe_unused]] auto n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  char buf[64];
  std::string reply;
  for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(got));
  auto decoded = messages::wire::decode_reply(reply);
  return decoded && decoded->status == messages::wire::Status::answered ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (folders::program_file_name().starts_with("fake-pkexec")) return fake_pkexec(argc, argv);
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "idle") wait_forever();
  if (mode == "raw-copy" && argc == 4) return raw_copy(argv[2], argv[3]);
  if (mode == "hidden" && argc == 3) {
    g_log = argv[2];
    bool hidden = processes::started_hidden();
    // Whatever this program starts must not inherit the request.
    bool inherited = std::getenv("VELMO_START_HIDDEN") != nullptr;
    log_line(std::string("hidden ") + (hidden ? "1" : "0") + (inherited ? " inherited" : ""));
    return 0;
  }
  if (argc < 4) return 2;
  if (mode == "program-name") {
    g_log = argv[2];
    log_line("waiting");
    while (::access(argv[3], F_OK) != 0) ::usleep(2000);
    log_line("name " + folders::program_file_name());
    wait_forever();
  }
  g_log = argv[3];

  if (mode == "lock") {
    SingleInstance lock(argv[2]);
    log_line(lock.owned() ? "owned" : lock.already_running() ? "running" : "failed");
    if (!lock.owned()) return 0;
    wait_forever();
  }
  if (mode == "atom") {
    log_line("atom " + std::to_string(atoms::add(argv[2])));
    wait_forever();
  }
  if (mode != "window") return 2;

  QCoreApplication app(argc, argv);
  // Other numbers first, so that ours differ from the test's.
  for (auto name : {"Test.Alpha", "Test.Beta", "Test.Gamma", "Velmo.FileMessage"}) messages::register_message(name);
  const std::string peer = argc > 4 ? argv[4] : "";
  messages::Window window(argv[2]);
  window.on_message([&](unsigned message, messages::WParam w, messages::LParam l) {
    auto name = messages::message_name(message);
    log_line("msg " + name + " " + std::to_string(w) + " " + std::to_string(l));
    if (name == "Test.Go" && !peer.empty()) {
      auto r = messages::send_copy_data(messages::find_window(peer), 0, 0, "echo:go", 30s);
      log_line("answer " + (r ? std::to_string(*r) : std::string("none")));
    }
  });
  window.on_copy_data([](const messages::CopyData& cd) {
    log_line("copy " + cd.bytes.substr(0, 64));
    return answer(cd);
  });
  window.on_close([] {
    log_line("close");
    QCoreApplication::quit();
  });
  return app.exec();
}
