// Program messages between real processes: message_helper is started as a separate
// program for each party.
#include "platform/folders.h"
#include "platform/messages.h"
#include "platform/processes.h"
#include "helper_programs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace helper_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each program's socket lives here, named with its pid and a dash; socket_of depends on that
// naming.
std::string sockets_dir() { return folders::runtime_dir() + "/msg"; }

// Returns the first entry whose name starts with "<pid>-", so pid 12 does not match "123-..."; a
// missing directory gives an empty string, since ec takes the error.
std::string socket_of(pid_t pid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sockets_dir(), ec))
    if (e.path().filename().string().starts_with(std::to_string(pid) + "-")) return e.path().string();
  return {};
}

// The state letter of pid from /proc/<pid>/stat ('T' when stopped), '?' when unknown.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name inside the parentheses may itself hold spaces or parentheses, so the last ')'
  // is sought; the state letter follows it after one space.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class ProgramMessages : public HelperPrograms {};

// Three windows take part: two in helper programs and one in this process.
TEST_F(ProgramMessages, BroadcastReachesOtherProgramsAndTheSender) {
  auto a = open_window("Test.A");
  auto b = open_window("Test.B");

  int heard = 0;
  messages::Window own("Test.Own");
  own.on_message([&](unsigned message, messages::WParam w, messages::LParam l) {
    if (messages::message_name(message) == "Test.Hello" && w == 7 && l == -3) ++heard;
    if (messages::message_name(message) == "Test.Back") ++heard;
  });

  ASSERT_TRUE(messages::broadcast("Test.Hello", 7, -3));
  EXPECT_EQ(heard, 1) << "the sender's own window is handled within the call";
  EXPECT_TRUE(eventually([&] { return has_line(a.log, "msg Test.Hello 7 -3"); }));
  EXPECT_TRUE(eventually([&] { return has_line(b.log, "msg Test.Hello 7 -3"); }));

  // A broadcast from another program reaches this main thread through its event loop.
  EXPECT_EQ(messages::send_copy_data(a.window, 0, 0, "bcast:Test.Back", patience), 1);
  EXPECT_TRUE(eventually([&] { return heard == 2; }));
  EXPECT_TRUE(eventually([&] { return has_line(b.log, "msg Test.Back 0 0"); }));
  // No waiting here: a handled its own broadcast before its copy-data answer came back.
  EXPECT_TRUE(has_line(a.log, "msg Test.Back 0 0"));

  EXPECT_FALSE(messages::broadcast(0xBEEFu, 0, 0)) << "unregistered number";
}

TEST_F(ProgramMessages, NotifyAndCloseReachOnlyTheirWindow) {
  auto a = open_window("Test.A");
  auto b = open_window("Test.B");
  ASSERT_TRUE(messages::notify(b.window, messages::register_message("Test.One"), 5, 6));
  EXPECT_TRUE(eventually([&] { return has_line(b.log, "msg Test.One 5 6"); }));
  ASSERT_TRUE(messages::post_close(a.window));
  EXPECT_TRUE(eventually([&] { return has_line(a.log, "close"); }));
  EXPECT_TRUE(gone(a.pid));
  // a closed without ever getting the notification, which was addressed to b alone.
  EXPECT_FALSE(has_line(a.log, "msg Test.One 5 6"));
  EXPECT_FALSE(has_line(b.log, "close"));
  EXPECT_EQ(messages::find_window("test.b"), b.window) << "class names ignore case";
  // a has exited, so its class no longer resolves and the lookup gives 0.
  EXPECT_EQ(messages::find_window("Test.A"), 0u);
}

TEST_F(ProgramMessages, CopyDataRoundTrip) {
  // Our numbers differ from the helper's, which registers three other names first.
  messages::register_message("Test.Other");
  // This is this process's number for the name; the helper's differs, so an answer of -1 shows
  // that the name, not the number, crossed over.
  const unsigned file_message = messages::register_message("Velmo.FileMessage");
  auto a = open_window("Test.A");

  struct Case {
    const char* what;
    std::uintptr_t dw_data;
    std::string bytes;
    messages::LResult expected;
  };
  // Expected values follow answer() in message_helper: echo answers the length after "echo:", e.g.
  // 5 for "hello" or 4194304 for the NUL payload, and dwdata answers -1 or the number itself.
  const Case cases[] = {
      {"text", 0, "echo:hello", 5},
      {"empty text", 0, "echo:", 0},
      {"binary payload of 4 MiB", 0, "echo:" + std::string(4u << 20, '\0'), 4 << 20},
      {"registered dwData travels as its name", file_message, "dwdata", -1},
      {"plain dwData stays a number", 1976, "dwdata", 1976},
  };
  for (const auto& c : cases) {
    auto r = messages::send_copy_data(a.window, 0, c.dw_data, c.bytes, patience);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(*r, c.expected) << c.what;
  }
  EXPECT_TRUE(has_line(a.log, "copy echo:hello"));

  // A handle of that program that names no window.
  EXPECT_EQ(messages::send_copy_data(a.window ^ 0x40000000u, 0, 0, "echo:x", patience), std::nullopt);
  // Handle 0 names no window, so there is no answer.
  EXPECT_EQ(messages::send_copy_data(0, 0, 0, "echo:x", patience), std::nullopt);
}

// This process's connections to pid's socket, as their socket inodes.
std::set<std::string> connections_to(pid_t pid) {
  std::set<std::string> found;
  const std::string peer = socket_of(pid);
  std::error_code ec;
  // Keeps this process's descriptors whose Unix peer is pid's socket path, recording each link
  // text (socket:[inode]) so that two calls can be compared.
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    // Descriptors that are not connected sockets make getpeername fail and are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) continue;
    if (!peer.empty() && peer == addr.sun_path) found.insert(fs::read_symlink(e.path(), ec).string());
  }
  return found;
}

TEST_F(ProgramMessages, RequestsToAProgramTravelOnOneKeptConnectionAndArriveInOrder) {
  auto a = open_window("Test.A");
  const unsigned step = messages::register_message("Test.Step");
  ASSERT_EQ(messages::send_copy_data(a.window, 0, 0, "echo:first", patience), 5);
  // Taken after one answered request, so the connection to keep already exists.
  const auto kept = connections_to(a.pid);
  ASSERT_EQ(kept.size(), 1u) << "the connection stays for the next request";

  // A notification and a copy right behind it may reach the program in one read: each
  // is handled, in the order sent.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(messages::notify(a.window, step, i, 0));
    // The answer i shows that each copy got its own reply; at i = 0 the text is empty and the
    // answer 0.
    ASSERT_EQ(messages::send_copy_data(a.window, 0, 0, "echo:" + std::string(i, 'x'), patience), i);
  }
  EXPECT_EQ(connections_to(a.pid), kept) << "every request went on the same connection";

  int next = 0;
  bool ordered = true;
  for (const auto& line : lines_of(a.log)) {
    // Each step line must carry the next index, and each copy line must hold next - 1 x's: after
    // "msg Test.Step 3 0" next is 4, so the following copy must have 3.
    if (line.starts_with("msg Test.Step ")) ordered = ordered && line == "msg Test.Step " + std::to_string(next++) + " 0";
    if (line.starts_with("copy echo:") && line != "copy echo:first")
      ordered = ordered && line.size() - std::string("copy echo:").size() == static_cast<std::size_t>(next - 1);
  }
  EXPECT_TRUE(ordered);
  // All 40 notifications were logged, in order.
  EXPECT_EQ(next, 40);
}

TEST_F(ProgramMessages, SendToADeadProgramFailsAndToAStoppedOneTimesOut) {
  auto a = open_window("Test.A");
  auto b = open_window("Test.B");

  ::kill(a.pid, SIGKILL);
  ASSERT_TRUE(gone(a.pid));
  auto t0 = Clock::now();
  EXPECT_EQ(messages::send_copy_data(a.window, 0, 0, "echo:x", patience), std::nullopt);
  EXPECT_LT(Clock::now() - t0, patience / 2) << "a dead program is known at once, not waited for";

  ::kill(b.pid, SIGSTOP);
  t0 = Clock::now();
  // A stopped program keeps its socket but does not answer, so the send runs out its 300 ms.
  EXPECT_EQ(messages::send_copy_data(b.window, 0, 0, "echo:x", 300ms), std::nullopt);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 250ms);  // slack: timers may fire a little early
  EXPECT_LT(waited, patience / 2);
  ::kill(b.pid, SIGCONT);
  // After SIGCONT the program answers again; 3 is the length of "abc".
  EXPECT_EQ(messages::send_copy_data(b.window, 0, 0, "echo:abc", patience), 3);
}

TEST_F(ProgramMessages, AStoppedProgramDoesNotHideTheWindowsOfLaterOnes) {
  auto old = open_window("Test.Old");
  auto young = open_window("Test.Young");
  ::kill(old.pid, SIGSTOP);
  // Waits until /proc shows 'T', so the lookups below really meet a stopped program; the state is
  // printed on failure.
  ASSERT_TRUE(eventually([&] { return state_of(old.pid) == 'T'; })) << state_of(old.pid);
  // Programs are asked oldest first; the stopped one may only use up its own time.
  EXPECT_EQ(messages::find_window("Test.Young"), young.window);
  EXPECT_EQ(messages::find_window("Test.Old"), 0u)
      << "a program that does not answer is skipped; old " << old.pid << " is in state " << state_of(old.pid);
  ::kill(old.pid, SIGCONT);
  // Once resumed, the old program answers again and its window is found.
  EXPECT_EQ(messages::find_window("Test.Old"), old.window);
}

TEST_F(ProgramMessages, TwoProgramsSendingToEachOtherAtOnceBothGetAnswers) {
  auto a = open_window("Test.A", "Test.B");
  auto b = open_window("Test.B", "Test.A");

  // Both main threads send to each other at the same moment.
  ASSERT_TRUE(messages::broadcast("Test.Go", 0, 0));
  // On Test.Go each helper sends "echo:go" to its peer and logs the answer, 2 being the length of
  // "go"; both lines mean neither send shut the other out.
  EXPECT_TRUE(eventually([&] { return has_line(a.log, "answer 2"); }));
  // The nested call below traces as: B sends "echo:xyz" to A, which answers 3; B adds 1000 for
  // 1003; A's own handler adds 1000 for 2003.
  EXPECT_TRUE(eventually([&] { return has_line(b.log, "answer 2"); }));

  // A waits for B, whose handler sends back to A while A still waits: A must serve it.
  EXPECT_EQ(messages::send_copy_data(a.window, 0, 0, "call:Test.B:call:Test.A:echo:xyz", patience), 2003);
}

TEST_F(ProgramMessages, SocketOfAKilledProgramDoesNotBlockANewOne) {
  auto old = open_window("Test.Stale");
  // Looked up before the kill, since socket_of finds the file by pid.
  auto stale = socket_of(old.pid);
  ASSERT_FALSE(stale.empty());
  ::kill(old.pid, SIGKILL);
  ASSERT_TRUE(gone(old.pid));
  ASSERT_TRUE(fs::exists(stale)) << "SIGKILL leaves the socket behind";

  // The leftover socket belongs to no live program, and the lookup gives 0.
  EXPECT_EQ(messages::find_window("Test.Stale"), 0u);
  auto fresh = open_window("Test.Stale");
  EXPECT_NE(fresh.pid, old.pid);
  EXPECT_EQ(messages::send_copy_data(fresh.window, 0, 0, "echo:ok", patience), 2);
  // The leftover file is gone once the new program is up and answering.
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(ProgramMessages, ProgramOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the helper as nobody";
  auto a = open_window("Test.A");
  auto path = socket_of(a.pid);
  ASSERT_FALSE(path.empty());

  // Only for this test: let nobody reach the socket through our private folders, so that
  // the peer check is what stops it.
  for (auto dir = fs::path(path).parent_path(); dir.string().size() > test_root().size(); dir = dir.parent_path())
    ::chmod(dir.c_str(), 0711);
  ::chmod(path.c_str(), 0666);
  QProcess stranger;
  auto stranger_binary = helper_copy("stranger");
  // setpriv starts the copied helper under other user and group ids with no supplementary groups,
  // and raw-copy sends "echo:stranger" straight onto a's socket.
  stranger.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", QString::fromStdString(stranger_binary),
                             "raw-copy", QString::fromStdString(path), QString::number(a.window)});
  // Waits up to 30 s for the stranger to finish before the permissions are put back.
  ASSERT_TRUE(stranger.waitForFinished(30000));
  ::chmod(path.c_str(), 0600);
  folders::ensure_private_dir(sockets_dir());  // puts the folders back to 0700
  // Putting the permissions back left a's socket in place.
  ASSERT_TRUE(fs::exists(path));

  EXPECT_EQ(stranger.exitCode(), 3) << "connected but refused; output: " << stranger.readAll().toStdString();
  // Requests are handled in order: once ours is answered, the stranger's would have been.
  EXPECT_EQ(messages::send_copy_data(a.window, 0, 0, "echo:own", patience), 3);
  // The stranger's text did not reach a's copy-data handler.
  EXPECT_FALSE(has_line(a.log, "copy echo:stranger"));
}

TEST_F(ProgramMessages, WindowOfAWorkerThreadHearsOnlyWhenItProcessesMessages) {
  auto a = open_window("Test.A");
  // These are atomics because the worker thread and the test thread both read and write them.
  std::atomic<int> phase{0};
  std::atomic<int> copies{0};
  std::atomic<bool> heard{false};
  // The worker owns its window: phase 1 keeps it from processing messages, phase 2 processes them
  // in 20 ms slices, and phase 3 ends the thread, destroying the window with the lambda's locals.
  std::thread worker([&] {
    messages::Window w("Test.Worker");
    w.on_copy_data([&](const messages::CopyData& cd) {
      ++copies;
      return static_cast<messages::LResult>(cd.bytes.size());
    });
    w.on_message([&](unsigned m, messages::WParam, messages::LParam) {
      if (messages::message_name(m) == "Test.Ping") heard = true;
    });
    phase = 1;
    while (phase == 1) std::this_thread::sleep_for(1ms);  // not processing messages
    while (phase == 2) messages::process_thread_messages(20ms);
  });
  // The window is made before phase becomes 1, so the lookup below can find it.
  ASSERT_TRUE(eventually([&] { return phase == 1; }));
  auto window = messages::find_window("Test.Worker");
  ASSERT_NE(window, 0u);

  // While phase is 1 the worker processes nothing, so this send gives up after 300 ms.
  EXPECT_EQ(messages::send_copy_data(window, 0, 0, "abcd", 300ms), std::nullopt);
  // a broadcasts Test.Ping, which the worker cannot hear yet.
  EXPECT_EQ(messages::send_copy_data(a.window, 0, 0, "bcast:Test.Ping", patience), 1);
  std::this_thread::sleep_for(50ms);
  // After 50 ms without processing, neither the abandoned copy nor the ping has been handled.
  EXPECT_EQ(copies, 0);
  EXPECT_FALSE(heard);

  phase = 2;
  // Now processing, the worker answers 3, the length of "abc".
  EXPECT_EQ(messages::send_copy_data(window, 0, 0, "abc", patience), 3);
  EXPECT_TRUE(eventually([&] { return heard.load(); }));
  // The earlier send gave up; the worker still handled it later, and nobody waited for it.
  EXPECT_EQ(copies, 2);
  // Leaving phase 2 ends the worker's loop, and join waits until its window is destroyed.
  phase = 3;
  worker.join();
  // With the worker's window destroyed, its class no longer resolves.
  EXPECT_EQ(messages::find_window("Test.Worker"), 0u);
}

}  // namespace
