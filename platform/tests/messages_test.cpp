// Program messages, single instance, atoms and process control between real processes:
// message_helper is started as a separate program for each party.
#include "platform/atoms.h"
#include "platform/folders.h"
#include "platform/messages.h"
#include "platform/processes.h"
#include "platform/single_instance.h"
#include "process_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string helper_binary = VELMO_MESSAGE_HELPER;

using process_test::eventually;
using process_test::has_line;
using process_test::lines_of;
using process_test::patience;
using process_test::test_root;

std::string sockets_dir() { return folders::runtime_dir() + "/msg"; }

std::string socket_of(pid_t pid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sockets_dir(), ec))
    if (e.path().filename().string().starts_with(std::to_string(pid) + "-")) return e.path().string();
  return {};
}

class ProgramMessages : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
    }
  }

  pid_t start(std::vector<std::string> args, const processes::StartOptions& options = {}) {
    args.insert(args.begin(), helper_binary);
    int error = 0;
    pid_t pid = processes::start(args, options, &error);
    EXPECT_GT(pid, 0) << "start failed: " << error;
    started_.push_back(pid);
    return pid;
  }

  std::string log(const std::string& name) { return test_root() + "/" + name + ".log"; }

  struct Party {
    pid_t pid = 0;
    messages::WindowHandle window = 0;
    std::string log;
  };

  Party open_window(const std::string& class_name, const std::string& peer = "") {
    Party p;
    p.log = log(class_name);
    std::vector<std::string> args{"window", class_name, p.log};
    if (!peer.empty()) args.push_back(peer);
    p.pid = start(args);
    p.window = processes::wait_for_window(class_name, patience, p.pid);
    EXPECT_EQ(messages::window_process(p.window), p.pid) << class_name;
    return p;
  }

  // A copy of the helper in the test's folder, which nobody may pass through (the build
  // folder may not be), under a name of its own.
  static std::string helper_copy(const std::string& name) {
    auto copy = test_root() + "/" + name;
    fs::copy_file(helper_binary, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }

  static bool gone(pid_t pid) {
    return eventually([&] { return !processes::is_running(pid); });
  }

  std::vector<pid_t> started_;
};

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
  EXPECT_FALSE(has_line(a.log, "msg Test.One 5 6"));
  EXPECT_FALSE(has_line(b.log, "close"));
  EXPECT_EQ(messages::find_window("test.b"), b.window) << "class names ignore case";
  EXPECT_EQ(messages::find_window("Test.A"), 0u);
}

TEST_F(ProgramMessages, CopyDataRoundTrip) {
  // Our numbers differ from the helper's, which registers three other names first.
  messages::register_message("Test.Other");
  const unsigned file_message = messages::register_message("Velmo.FileMessage");
  auto a = open_window("Test.A");

  struct Case {
    const char* what;
    std::uintptr_t dw_data;
    std::string bytes;
    messages::LResult expected;
  };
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
  EXPECT_EQ(messages::send_copy_data(0, 0, 0, "echo:x", patience), std::nullopt);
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
  EXPECT_EQ(messages::send_copy_data(b.window, 0, 0, "echo:x", 300ms), std::nullopt);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 250ms);  // slack: timers may fire a little early
  EXPECT_LT(waited, patience / 2);
  ::kill(b.pid, SIGCONT);
  EXPECT_EQ(messages::send_copy_data(b.window, 0, 0, "echo:abc", patience), 3);
}

TEST_F(ProgramMessages, TwoProgramsSendingToEachOtherAtOnceBothGetAnswers) {
  auto a = open_window("Test.A", "Test.B");
  auto b = open_window("Test.B", "Test.A");

  // Both main threads send to each other at the same moment.
  ASSERT_TRUE(messages::broadcast("Test.Go", 0, 0));
  EXPECT_TRUE(eventually([&] { return has_line(a.log, "answer 2"); }));
  EXPECT_TRUE(eventually([&] { return has_line(b.log, "answer 2"); }));

  // A waits for B, whose handler sends back to A while A still waits: A must serve it.
  EXPECT_EQ(messages::send_copy_data(a.window, 0, 0, "call:Test.B:call:Test.A:echo:xyz", patience), 2003);
}

TEST_F(ProgramMessages, SocketOfAKilledProgramDoesNotBlockANewOne) {
  auto old = open_window("Test.Stale");
  auto stale = socket_of(old.pid);
  ASSERT_FALSE(stale.empty());
  ::kill(old.pid, SIGKILL);
  ASSERT_TRUE(gone(old.pid));
  ASSERT_TRUE(fs::exists(stale)) << "SIGKILL leaves the socket behind";

  EXPECT_EQ(messages::find_window("Test.Stale"), 0u);
  auto fresh = open_window("Test.Stale");
  EXPECT_NE(fresh.pid, old.pid);
  EXPECT_EQ(messages::send_copy_data(fresh.window, 0, 0, "echo:ok", patience), 2);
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
  stranger.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", QString::fromStdString(stranger_binary),
                             "raw-copy", QString::fromStdString(path), QString::number(a.window)});
  ASSERT_TRUE(stranger.waitForFinished(30000));
  ::chmod(path.c_str(), 0600);
  folders::ensure_private_dir(sockets_dir());  // puts the folders back to 0700
  ASSERT_TRUE(fs::exists(path));

  EXPECT_EQ(stranger.exitCode(), 3) << "connected but refused; output: " << stranger.readAll().toStdString();
  // Requests are handled in order: once ours is answered, the stranger's would have been.
  EXPECT_EQ(messages::send_copy_data(a.window, 0, 0, "echo:own", patience), 3);
  EXPECT_FALSE(has_line(a.log, "copy echo:stranger"));
}

TEST_F(ProgramMessages, WindowOfAWorkerThreadHearsOnlyWhenItProcessesMessages) {
  auto a = open_window("Test.A");
  std::atomic<int> phase{0};
  std::atomic<int> copies{0};
  std::atomic<bool> heard{false};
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
  ASSERT_TRUE(eventually([&] { return phase == 1; }));
  auto window = messages::find_window("Test.Worker");
  ASSERT_NE(window, 0u);

  EXPECT_EQ(messages::send_copy_data(window, 0, 0, "abcd", 300ms), std::nullopt);
  EXPECT_EQ(messages::send_copy_data(a.window, 0, 0, "bcast:Test.Ping", patience), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(copies, 0);
  EXPECT_FALSE(heard);

  phase = 2;
  EXPECT_EQ(messages::send_copy_data(window, 0, 0, "abc", patience), 3);
  EXPECT_TRUE(eventually([&] { return heard.load(); }));
  // The earlier send gave up; the worker still handled it later, and nobody waited for it.
  EXPECT_EQ(copies, 2);
  phase = 3;
  worker.join();
  EXPECT_EQ(messages::find_window("Test.Worker"), 0u);
}

TEST_F(ProgramMessages, SingleInstanceLockPassesOnAfterTheHolderIsKilled) {
  auto first = start({"lock", "Velmo.Drive", log("first")});
  ASSERT_TRUE(eventually([&] { return has_line(log("first"), "owned"); }));
  EXPECT_TRUE(SingleInstance("Velmo.Drive").already_running());
  EXPECT_TRUE(SingleInstance("Other").owned());

  start({"lock", "Velmo.Drive", log("second")});
  EXPECT_TRUE(eventually([&] { return has_line(log("second"), "running"); }));

  ::kill(first, SIGKILL);
  ASSERT_TRUE(gone(first));
  start({"lock", "Velmo.Drive", log("third")});
  EXPECT_TRUE(eventually([&] { return has_line(log("third"), "owned"); }));

  // Any name stays one file inside the locks folder.
  auto odd = SingleInstance::path_for("../x/..");
  EXPECT_EQ(fs::path(odd).parent_path(), fs::path(folders::runtime_dir() + "/locks"));
  SingleInstance lock("../x/..");
  EXPECT_TRUE(lock.owned());
  lock.release();
  EXPECT_TRUE(SingleInstance("../x/..").owned());
}

TEST_F(ProgramMessages, AtomsAreSharedAndGoWithTheirHolder) {
  auto holder = start({"atom", "S=VelmoDrive", log("atom")});
  ASSERT_TRUE(eventually([&] { return lines_of(log("atom")).size() == 1; }));
  auto line = lines_of(log("atom"))[0];
  auto atom = static_cast<atoms::Atom>(std::stoul(line.substr(5)));
  ASSERT_GE(atom, 0xC000);

  EXPECT_EQ(atoms::find("s=velmodrive"), atom);
  EXPECT_EQ(atoms::name(atom), "S=VelmoDrive");

  auto own = atoms::add("T=VelmoDrive");
  EXPECT_NE(own, 0);
  EXPECT_NE(own, atom);
  EXPECT_EQ(atoms::find("T=VelmoDrive"), own);
  EXPECT_TRUE(atoms::remove(own));
  EXPECT_EQ(atoms::find("T=VelmoDrive"), 0);
  EXPECT_FALSE(atoms::remove(own));

  // A use of our own beside the holder's: deleting ours leaves the holder's.
  EXPECT_EQ(atoms::add("S=VelmoDrive"), atom);
  EXPECT_TRUE(atoms::remove(atom));
  EXPECT_EQ(atoms::find("S=VelmoDrive"), atom);

  ::kill(holder, SIGKILL);
  ASSERT_TRUE(gone(holder));
  EXPECT_EQ(atoms::find("S=VelmoDrive"), 0);

  EXPECT_EQ(atoms::add(""), 0);
  EXPECT_EQ(atoms::add(std::string(256, 'x')), 0);
  EXPECT_NE(atoms::add("odd name\twith\nbreaks"), 0);
  EXPECT_NE(atoms::find("ODD NAME\tWITH\nBREAKS"), 0);
}

TEST_F(ProgramMessages, EndingByNameNeverTouchesAnotherUsersProcess) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the helper as nobody";
  // A copy under a name of its own, so that helpers of tests running beside this one
  // are not ours to end.
  auto name = "velmo_end_" + std::to_string(::getpid());
  auto copy = helper_copy(name);

  pid_t mine = processes::start({copy, "idle"});
  pid_t other = processes::start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, "idle"});
  started_ = {mine, other};
  ASSERT_GT(mine, 0);
  ASSERT_GT(other, 0);
  ASSERT_TRUE(eventually([&] {
    return processes::executable_name(mine) == name && processes::executable_name(other) == name;
  }));

  EXPECT_EQ(processes::list_by_name(name), std::vector<pid_t>{mine});
  EXPECT_EQ(processes::list_by_name(name + ".EXE"), std::vector<pid_t>{mine});
  EXPECT_TRUE(processes::list_by_name("velmo_end").empty());
  EXPECT_EQ(processes::end_by_name(name, 10s), 1);
  EXPECT_FALSE(processes::is_running(mine));
  EXPECT_TRUE(processes::is_running(other));
  EXPECT_FALSE(processes::end_process(other));
  EXPECT_TRUE(processes::is_running(other));
}

TEST_F(ProgramMessages, StartPassesArgumentsAndHiddenWithoutAShell) {
  start({"hidden", log("hidden")}, {.hidden = true, .working_dir = {}});
  EXPECT_TRUE(eventually([&] { return has_line(log("hidden"), "hidden 1"); }));
  start({"hidden", log("shown")});
  EXPECT_TRUE(eventually([&] { return has_line(log("shown"), "hidden 0"); }));

  // Arguments reach the program as they are: no shell sees them.
  auto odd = test_root() + "/a log; echo $(id) > x";
  start({"hidden", odd});
  EXPECT_TRUE(eventually([&] { return has_line(odd, "hidden 0"); }));
  EXPECT_FALSE(fs::exists(test_root() + "/x"));

  int error = 0;
  EXPECT_EQ(processes::start({test_root() + "/missing"}, {}, &error), 0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(processes::start({"velmo-no-such-program"}, {}, &error), 0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(processes::start({helper_binary, "idle"}, {.hidden = false, .working_dir = test_root() + "/missing"}, &error), 0);
  EXPECT_EQ(error, ENOENT);
}

TEST_F(ProgramMessages, WaitForWindowStopsWhenTheStartedProgramEnds) {
  auto t0 = Clock::now();
  pid_t quitter = start({"no-such-mode"});
  EXPECT_EQ(processes::wait_for_window("Test.Never", patience, quitter), 0u);
  EXPECT_LT(Clock::now() - t0, patience / 2);
  EXPECT_EQ(processes::wait_for_window("Test.Never", 50ms), 0u);
}

}  // namespace
