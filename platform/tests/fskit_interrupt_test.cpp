// Callers that receive signals while the kit waits for a slow provider, on a real mount:
// a signal the caller handles never turns a change that was made into a failure, a
// caller being killed gets out at once, and a request that changes nothing is let go at
// once.
#include "platform/fskit.h"
#include "platform/fskit_interrupts.h"

#include "fskit_test_util.h"
#include "memory_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace fskit_test;
using namespace std::chrono_literals;

namespace {

// The scripted slow server: chosen provider calls wait a while (or until released)
// before they do their work, and every call is counted.
class HoldingProvider : public MemoryProvider {
 public:
  HoldingProvider() {
    before_read = [this](const std::string& path) { held("read", path); };
    before_info = [this](const std::string& path) { held("info", path); };
    listed = [this](fskit::DirEntry&) { held("list", {}); };
  }
  ~HoldingProvider() override { release(); }

  // From now on calls of op ("create", "write", "open", "info", ...; only those on path
  // when one is given) wait for time each, or until released. Replaces an earlier hold.
  void hold(const std::string& op, std::chrono::milliseconds time, const std::string& path = {}) {
    std::lock_guard lock(mutex_);
    hold_ = Hold{op, path, time};
    reached_ = returned_ = false;
  }
  // Whether a held call has begun (waiting up to timeout).
  bool reached(std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reached_; });
  }
  // Whether the held call has returned, its work done (waiting up to timeout).
  bool returned(std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return returned_; });
  }
  // Lets every held call go, and holds nothing more.
  void release() {
    std::lock_guard lock(mutex_);
    hold_.reset();
    changed_.notify_all();
  }
  int calls(const std::string& op) {
    std::lock_guard lock(mutex_);
    return calls_[op];
  }

  void create_file(const std::string& path, uint32_t access, uint32_t attributes, fskit::Context& file) override {
    held("create", path, [&] { MemoryProvider::create_file(path, access, attributes, file); });
  }
  void open_file(const std::string& path, uint32_t access, fskit::Context& file) override {
    held("open", path, [&] { MemoryProvider::open_file(path, access, file); });
  }
  size_t write_file(const std::string& path, const fskit::Context& file, int64_t position,
                    std::span<const char> data) override {
    size_t written = 0;
    held("write", path, [&] { written = MemoryProvider::write_file(path, file, position, data); });
    return written;
  }
  void set_end_of_file(const std::string& path, const fskit::Context& file, int64_t size) override {
    held("set_end_of_file", path, [&] { MemoryProvider::set_end_of_file(path, file, size); });
  }
  void set_file_attributes(const std::string& path, const fskit::Context& file,
                           const fskit::AttributeChange& change) override {
    held("set_file_attributes", path, [&] { MemoryProvider::set_file_attributes(path, file, change); });
  }
  void delete_file(const std::string& path) override {
    held("delete", path, [&] { MemoryProvider::delete_file(path); });
  }
  void rename_or_move_file(const std::string& path, const std::string& new_path) override {
    held("rename", path, [&] { MemoryProvider::rename_or_move_file(path, new_path); });
  }

 private:
  struct Hold {
    std::string op;
    std::string path;
    std::chrono::milliseconds time;
  };

  // Counts a call of op on path, holds it when asked to, then runs its work (the base
  // provider's, for the calls overridden here; the rest of the call, for the hooks).
  void held(const std::string& op, const std::string& path, const std::function<void()>& work = {}) {
    std::unique_lock lock(mutex_);
    ++calls_[op];
    const bool holding = hold_ && hold_->op == op && (hold_->path.empty() || hold_->path == path);
    if (holding) {
      reached_ = true;
      changed_.notify_all();
      const auto time = hold_->time;
      changed_.wait_for(lock, time, [&] { return !hold_; });
    }
    lock.unlock();
    if (work) work();
    if (!holding) return;
    lock.lock();
    returned_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;  // guards the fields below; never held while the base provider runs
  std::condition_variable changed_;
  std::optional<Hold> hold_;
  std::map<std::string, int> calls_;
  bool reached_ = false;
  bool returned_ = false;
};

// How a caller takes signals.
enum class Signals {
  Handled,            // a handler that returns, without SA_RESTART
  HandledRestarting,  // the same with SA_RESTART
  Default,            // no handler: a SIGINT ends the process
};

// What a caller's system calls ended with: 0, or the first errno; and how many times its
// handler ran (a signal that arrives during a call runs the handler as the call returns).
struct Report {
  int result = -1;
  int signals = 0;
};

volatile sig_atomic_t handled_signals = 0;
void count_signal(int) { handled_signals = handled_signals + 1; }

// A caller in a process of its own, forked from this one: its body makes system calls
// only (no allocation: the fork of a process with threads may not).
class Caller {
 public:
  Caller(Signals signals, std::function<int()> body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      struct sigaction action {};
      sigemptyset(&action.sa_mask);
      action.sa_handler = signals == Signals::Default ? SIG_DFL : count_signal;
      action.sa_flags = signals == Signals::HandledRestarting ? SA_RESTART : 0;
      for (int sig : {SIGALRM, SIGUSR1, SIGINT}) ::sigaction(sig, &action, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      Report report;
      report.result = body();
      report.signals = handled_signals;
      if (::write(fds[1], &report, sizeof report) != sizeof report) _exit(1);
      _exit(0);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Caller() {
    stop_ticking();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Sends the caller SIGALRM every 0.1 s from now on, as its own interval timer would.
  // Started once the provider holds the request: a signal during the look-ups before it
  // ends the call with EINTR, rightly (a look-up changes nothing), before the change.
  void start_ticking() {
    ticker_ = std::thread([this] {
      std::unique_lock lock(tick_mutex_);
      do {
        ::kill(pid_, SIGALRM);
      } while (!tick_stop_.wait_for(lock, 100ms, [&] { return ticking_stopped_; }));
    });
  }
  void stop_ticking() {
    {
      std::lock_guard lock(tick_mutex_);
      ticking_stopped_ = true;
    }
    tick_stop_.notify_all();
    if (ticker_.joinable()) ticker_.join();
  }

  pid_t pid() const { return pid_; }

  // The caller's report, once its body returned (nullopt when it did not within timeout).
  std::optional<Report> report(std::chrono::milliseconds timeout = 15s) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Report r;
    if (::read(out_, &r, sizeof r) != sizeof r) return std::nullopt;
    return r;
  }

  // Its wait status once it ended (nullopt when it did not within timeout).
  std::optional<int> ended(std::chrono::milliseconds timeout) {
    stop_ticking();  // before the pid can go to another process
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::thread ticker_;
  std::mutex tick_mutex_;  // guards ticking_stopped_
  std::condition_variable tick_stop_;
  bool ticking_stopped_ = false;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

int errno_of(int rc) { return rc < 0 ? errno : 0; }

// The interrupts the kit took in, as its test hook reports them.
class InterruptLog {
 public:
  struct Seen {
    fskit::Request kind;
    bool answered;  // EINTR at once
  };
  void add(pid_t caller, fskit::Request kind, bool answered) {
    std::lock_guard lock(mutex_);
    seen_.emplace(caller, Seen{kind, answered});
    changed_.notify_all();
  }
  // The first interrupt of a request of caller (waiting up to timeout).
  std::optional<Seen> of(pid_t caller, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return seen_.count(caller) > 0; })) return std::nullopt;
    return seen_.find(caller)->second;
  }

 private:
  std::mutex mutex_;  // guards seen_
  std::condition_variable changed_;
  std::multimap<pid_t, Seen> seen_;
};

class FsKitInterrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    fskit::set_interrupt_hook(
        [this](fskit::Request kind, pid_t caller, bool answered) { interrupts_.add(caller, kind, answered); });
    folder_ = std::string(std::getenv("VELMO_TEST_ROOT")) + "/Velmo Drives/I";
    provider_.kit = &kit_;
    provider_.add_folder("\\Docs");
    provider_.add_folder("\\Empty");
    provider_.add_file("\\a.txt", "alpha");
    provider_.add_file("\\b.txt", "bravo");
  }
  void TearDown() override {
    provider_.release();
    fskit::set_registration_hook(nullptr);
    fskit::set_interrupt_hook(nullptr);
    fskit::set_answer_hook(nullptr);
    kit_.unmount();
    EXPECT_FALSE(find_mount(folder_)) << "left mounted";
  }
  void mount() {
    watch_test_mounts();
    fskit::MountOptions options;
    options.mount_folder = folder_;
    options.fs_name = "I:;Velmo;anna-I";
    kit_.mount(options);
  }
  std::string at(const std::string& relative) const { return folder_ + "/" + relative; }

  std::string folder_;
  InterruptLog interrupts_;
  HoldingProvider provider_;
  fskit::FileSystem kit_{provider_};
};

// ---- changing requests under a busy interval timer --------------------------------

struct Change {
  const char* name;  // its system calls: ChangeCalls::of
  const char* held;  // the provider call that waits 2 s
  // The end state, checked through the provider.
  std::function<void(HoldingProvider&)> check;
};

const Change kChanges[] = {
    {"mkdir", "create",
     [](HoldingProvider& p) {
       EXPECT_TRUE(p.exists("\\New"));
       EXPECT_EQ(p.calls("create"), 1);
     }},
    {"create_write_close", "write",
     [](HoldingProvider& p) {
       EXPECT_EQ(p.content("\\new.txt"), "fresh");
       EXPECT_EQ(p.calls("create"), 1);
       EXPECT_EQ(p.calls("write"), 1);
     }},
    {"rename", "rename",
     [](HoldingProvider& p) {
       EXPECT_FALSE(p.exists("\\a.txt"));
       EXPECT_EQ(p.content("\\Docs\\moved.txt"), "alpha");
       EXPECT_EQ(p.calls("rename"), 1);
     }},
    {"unlink", "delete",
     [](HoldingProvider& p) {
       EXPECT_FALSE(p.exists("\\b.txt"));
       EXPECT_EQ(p.calls("delete"), 1);
     }},
    {"rmdir", "delete",
     [](HoldingProvider& p) {
       EXPECT_FALSE(p.exists("\\Empty"));
       EXPECT_EQ(p.calls("delete"), 1);
     }},
    {"truncate", "set_end_of_file",
     [](HoldingProvider& p) {
       EXPECT_EQ(p.content("\\a.txt"), "al");
       EXPECT_EQ(p.calls("set_end_of_file"), 1);
     }},
    {"utimes", "set_file_attributes",
     [](HoldingProvider& p) { EXPECT_EQ(p.calls("set_file_attributes"), 1); }},
};

// The system calls of each change; everything they use is made before the caller forks.
struct ChangeCalls {
  explicit ChangeCalls(const std::string& folder)
      : new_folder(folder + "/New"),
        new_file(folder + "/new.txt"),
        a(folder + "/a.txt"),
        b(folder + "/b.txt"),
        moved(folder + "/Docs/moved.txt"),
        empty(folder + "/Empty") {}

  std::function<int()> of(const std::string& name) const {
    if (name == "mkdir") return [this] { return errno_of(::mkdir(new_folder.c_str(), 0755)); };
    if (name == "create_write_close")
      return [this] {
        int fd = ::open(new_file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) return errno;
        if (::write(fd, "fresh", 5) != 5) return errno ? errno : EIO;
        return errno_of(::close(fd));
      };
    if (name == "rename") return [this] { return errno_of(::rename(a.c_str(), moved.c_str())); };
    if (name == "unlink") return [this] { return errno_of(::unlink(b.c_str())); };
    if (name == "rmdir") return [this] { return errno_of(::rmdir(empty.c_str())); };
    if (name == "truncate") return [this] { return errno_of(::truncate(a.c_str(), 2)); };
    if (name == "utimes")
      return [this] {
        timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        return errno_of(::utimensat(AT_FDCWD, a.c_str(), times, 0));
      };
    return [] { return ENOSYS; };
  }

  const std::string new_folder, new_file, a, b, moved, empty;
};

struct ChangeCase {
  const Change* change;
  Signals signals;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.change->name << (c.signals == Signals::HandledRestarting ? " with SA_RESTART" : " without SA_RESTART");
}

class FsKitChangeUnderTimer : public FsKitInterrupts, public ::testing::WithParamInterface<ChangeCase> {};

// The caller's handler runs every 0.1 s while the provider takes 2 s: the kernel reports
// an interrupt, and the kit still answers with what the change did.
TEST_P(FsKitChangeUnderTimer, SucceedsOnceAndIsNotReportedAsInterrupted) {
  const Change& change = *GetParam().change;
  provider_.hold(change.held, 2s);
  mount();
  ChangeCalls calls(folder_);
  Caller caller(GetParam().signals, calls.of(change.name));
  ASSERT_TRUE(provider_.reached()) << "the provider was not reached";
  caller.start_ticking();
  auto report = caller.report();
  caller.stop_ticking();
  ASSERT_TRUE(report) << "the caller did not return";
  EXPECT_EQ(report->result, 0) << std::strerror(report->result);
  EXPECT_GT(report->signals, 0) << "no signal arrived during the call";
  auto interrupt = interrupts_.of(caller.pid(), 0s);
  ASSERT_TRUE(interrupt) << "the kernel reported no interrupt";
  EXPECT_FALSE(interrupt->answered);
  change.check(provider_);
}

std::vector<ChangeCase> change_cases() {
  std::vector<ChangeCase> cases;
  for (const auto& change : kChanges)
    for (Signals signals : {Signals::Handled, Signals::HandledRestarting}) cases.push_back({&change, signals});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, FsKitChangeUnderTimer, ::testing::ValuesIn(change_cases()),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                           return std::string(info.param.change->name) +
                                  (info.param.signals == Signals::HandledRestarting ? "_restarting" : "_interrupting");
                         });

// ---- callers being killed ------------------------------------------------------------

// A caller being killed reads no answer: it gets out at once while the provider waits on,
// also when a handled signal came first (the kernel reports one interrupt per request).
TEST_F(FsKitInterrupts, AKilledCallerOfAChangeGetsOutAtOnce) {
  mount();
  struct Case {
    const char* what;
    Signals signals;
    bool signalled_first;
    int kill_with;
  };
  const Case cases[] = {
      {"killed after a handled signal", Signals::Handled, true, SIGKILL},
      {"killed", Signals::Handled, false, SIGKILL},
      {"Ctrl+C without a handler", Signals::Default, false, SIGINT},
  };
  const std::string folders[] = {at("K0"), at("K1"), at("K2")};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    provider_.hold("create", 20s);
    const std::string& folder = folders[i];
    Caller caller(c.signals, [&folder] { return errno_of(::mkdir(folder.c_str(), 0755)); });
    ASSERT_TRUE(provider_.reached()) << "the provider was not reached";
    if (c.signalled_first) {
      // The kit has taken in the signal's interrupt, and let the request wait on.
      caller.start_ticking();
      auto interrupt = interrupts_.of(caller.pid());
      ASSERT_TRUE(interrupt) << "no interrupt came";
      ASSERT_FALSE(interrupt->answered);
    }
    const auto killed = std::chrono::steady_clock::now();
    ::kill(caller.pid(), c.kill_with);
    auto status = caller.ended(5s);
    ASSERT_TRUE(status) << "the killed caller waited for the provider";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.kill_with);
  }
  // The held calls finish; their answers go nowhere, and the mount serves on.
  provider_.release();
  EXPECT_TRUE(eventually([&] { return provider_.exists("\\K0") && provider_.exists("\\K2"); }));
  struct stat st {};
  EXPECT_EQ(::stat(at("K2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(eventually([&] { return provider_.live_contexts == 0; }));
}

// ---- requests that change nothing ------------------------------------------------------

// A caller with a handler is let go at once from a request that changes nothing, and the
// request's late work leaves nothing behind: no open handle, no change.
TEST_F(FsKitInterrupts, ARequestThatChangesNothingIsAnsweredEintrAtOnce) {
  provider_.add_file("\\Docs\\c.txt", "charlie");
  provider_.add_file("\\unseen.txt", "echo");
  const std::string unseen = at("unseen.txt"), docs = at("Docs"), b = at("b.txt"), c = at("Docs/c.txt");
  struct Case {
    const char* what;
    const char* held;
    const char* path;  // of the held call, when it must be that one
    std::function<int()> call;
  };
  const Case cases[] = {
      {"a look-up", "info", "\\unseen.txt",
       [&] {
         struct stat st {};
         return errno_of(::stat(unseen.c_str(), &st));
       }},
      {"an open", "open", "\\Docs\\c.txt", [&] { return errno_of(::open(c.c_str(), O_RDONLY)); }},
      {"a read", "read", nullptr,
       [&] {
         int fd = ::open(b.c_str(), O_RDONLY);
         if (fd < 0) return errno;
         char buffer[16];
         int error = errno_of(static_cast<int>(::read(fd, buffer, sizeof buffer)));
         ::close(fd);
         return error;
       }},
      {"a listing", "list", nullptr,
       [&] {
         int fd = ::open(docs.c_str(), O_RDONLY | O_DIRECTORY);
         if (fd < 0) return errno;
         char buffer[4096];
         int error = errno_of(static_cast<int>(::syscall(SYS_getdents64, fd, buffer, sizeof buffer)));
         ::close(fd);
         return error;
       }},
  };
  mount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HoldingProvider& p = provider_;
    p.hold(c.held, 20s, c.path ? c.path : "");
    Caller caller(Signals::Handled, c.call);
    ASSERT_TRUE(p.reached()) << "the provider was not reached";
    caller.start_ticking();
    const auto reached = std::chrono::steady_clock::now();
    auto report = caller.report(5s);
    ASSERT_TRUE(report) << "the caller waited for the provider";
    EXPECT_LT(std::chrono::steady_clock::now() - reached, 5s);
    EXPECT_EQ(report->result, EINTR) << std::strerror(report->result);
    auto interrupt = interrupts_.of(caller.pid(), 0s);
    EXPECT_TRUE(interrupt && interrupt->answered);
    p.release();
    // The late work ends; what it opened is closed again.
    ASSERT_TRUE(p.returned()) << "the held call did not end";
    EXPECT_TRUE(eventually([&] { return p.live_contexts == 0; })) << "a handle stayed open";
  }
  EXPECT_EQ(provider_.content("\\b.txt"), "bravo");
  EXPECT_EQ(provider_.content("\\Docs\\c.txt"), "charlie");
}

// ---- an interrupt before the handler registered for it --------------------------------

// libfuse calls the interrupt function from inside the registration when the interrupt
// came first, with the request locked: the handler's own thread answers once it returned.
TEST_F(FsKitInterrupts, AnInterruptBeforeRegistrationIsAnsweredOnceByTheHandlersThread) {
  provider_.add_file("\\early.txt", "early");
  const std::string early_file = at("early.txt"), early_folder = at("Early"), killed_folder = at("Killed");
  struct Case {
    const char* what;
    fskit::Request kind;  // the request the interrupt comes before
    int signal;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"a look-up", fskit::Request::Lookup, SIGUSR1,
       [&] {
         struct stat st {};
         return errno_of(::stat(early_file.c_str(), &st));
       }},
      {"a mkdir", fskit::Request::MkDir, SIGUSR1, [&] { return errno_of(::mkdir(early_folder.c_str(), 0755)); }},
      {"a mkdir of a killed caller", fskit::Request::MkDir, SIGKILL,
       [&] { return errno_of(::mkdir(killed_folder.c_str(), 0755)); }},
  };
  std::mutex m;  // guards the five below
  const Case* armed = nullptr;
  bool interrupted_first = false, hooked = false;
  std::vector<std::pair<pid_t, fskit::Request>> early_callers;
  // Answers given from inside a registration, where libfuse holds the request locked and
  // a reply frees it beneath libfuse (no sanitizer sees it: libfuse is not instrumented).
  std::vector<std::string> answered_inside;
  std::multiset<std::pair<pid_t, fskit::Request>> answered;
  const pid_t self = ::getpid();
  fskit::set_answer_hook([&](fskit::Request kind, pid_t caller, bool inside_registration) {
    std::lock_guard l(m);
    answered.insert({caller, kind});
    if (inside_registration) answered_inside.push_back(std::to_string(static_cast<int>(kind)));
  });
  fskit::set_registration_hook([&](fskit::Request kind, pid_t caller, const std::function<bool()>& interrupted) {
    int signal;
    {
      std::lock_guard l(m);
      if (!armed || kind != armed->kind || caller == self) return;
      signal = armed->signal;
      armed = nullptr;
      early_callers.push_back({caller, kind});
    }
    ::kill(caller, signal);
    const bool first = eventually(interrupted, 5s);
    std::lock_guard l(m);
    interrupted_first = first;
    hooked = true;
  });
  mount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(m);
      armed = &c;
      interrupted_first = hooked = false;
    }
    Caller caller(Signals::Handled, c.call);
    if (c.signal == SIGKILL) {
      auto status = caller.ended(10s);
      ASSERT_TRUE(status) << "the killed caller did not get out";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    } else {
      auto report = caller.report(10s);
      ASSERT_TRUE(report) << "the caller did not return";
      EXPECT_EQ(report->result, c.kind == fskit::Request::MkDir ? 0 : EINTR) << std::strerror(report->result);
    }
    std::lock_guard l(m);
    EXPECT_TRUE(hooked) << "the request never came";
    EXPECT_TRUE(interrupted_first) << "the interrupt did not come before the registration";
  }
  fskit::set_registration_hook(nullptr);
  fskit::set_answer_hook(nullptr);
  {
    std::lock_guard l(m);
    EXPECT_EQ(answered_inside, std::vector<std::string>{}) << "answered inside the registration";
    // Each early request was answered once, by its handler's thread after the registration.
    ASSERT_EQ(early_callers.size(), 3u);
    for (const auto& early : early_callers) EXPECT_EQ(answered.count(early), 1u) << early.first;
  }
  // The changing request did its work once; the killed caller's was never begun.
  EXPECT_TRUE(provider_.exists("\\Early"));
  EXPECT_FALSE(provider_.exists("\\Killed"));
  EXPECT_EQ(provider_.calls("create"), 1);
  struct stat st {};
  EXPECT_EQ(::stat(early_file.c_str(), &st), 0) << "the mount stopped serving";
}

}  // namespace
