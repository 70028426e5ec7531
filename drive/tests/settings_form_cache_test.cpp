// The drive's cache as the settings window runs it on a real mount: "Clear" and the
// 30-minute clean-up keep the copies that are open or hold changes the server has not
// got, the drives mount again after a stop, and a new cache folder takes the changed
// copies along.
#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"
#include "client/velmoapps_common.h"
#include "drive/drive_cache.h"
#include "drive/drive_settings.h"
#include "drive/velmodrive_settings_form.h"
#include "platform/messages.h"
#include "platform/scripted_prompts.h"
#include "drive/tests/mount_test_support.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QAction>
#include <QApplication>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace msg = platform::messages;
using process_test::eventually;
using process_test::lines_of;

namespace {

using drive_test::IsMounted;
using drive_test::FilesBelow;

using drive_test::WriteThrough;

// A file held open on the mount, closed however the test ends: an open file left behind
// keeps the mount's connection waiting for the end of the test's process.
struct HeldFile {
  explicit HeldFile(const std::string& Path) : fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~HeldFile() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

using testservice::Fault;

bool HasChangedMark(const std::string& Path) {
  char value[8];
  return ::getxattr(Path.c_str(), kChangedMark, value, sizeof value) >= 0;
}

// The lines this process logged under Tag.
std::vector<std::string> LogLines(const std::string& Tag) {
  FlushLog();
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(LogsFolder(), ec)) {
    const std::string name = entry.path().filename().string();
    const std::string end = ".00." + Tag + ".log";
    if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0)
      for (auto& line : lines_of(entry.path().string())) lines.push_back(line);
  }
  return lines;
}

bool Logged(const std::string& Tag, const std::string& Text) {
  for (const auto& line : LogLines(Tag))
    if (line.find(Text) != std::string::npos) return true;
  return false;
}

class SettingsFormCacheTest : public ::testing::Test {
 protected:
  struct NoPauses : TTarvikClock {
    std::chrono::milliseconds PauseLength(std::chrono::milliseconds) override { return {}; }
  };

  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
    static int instance = 0;
    root = process_test::test_root() + "/cache-form-" + std::to_string(++instance);
    fs::create_directories(root);
    testservice::ServiceOptions options;
    options.data_dir = root + "/service";
    svc = std::make_unique<testservice::TestService>(options);
    std::string error;
    ASSERT_TRUE(svc->start(&error)) << error;
    alice = svc->users().add_user("alice", "pw-alice").id;

    InitializeTarvikAPI();
    tarvik_test::SaveAccount(svc->address(), "alice", "pw-alice");
    LockSession()->DefaultsFileName = root + "/Velmo.Default.ini";  // none
    WriteDriveValue("MountRoot", root + "/drives");
    cache = root + "/cache";
    WriteDriveValue("CacheFolder", cache);
    mount = root + "/drives/S";
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
    SetTarvikClock(std::make_shared<NoPauses>());
  }

  void TearDown() override {
    form.reset();
    if (IsMounted(mount)) ::umount2(mount.c_str(), MNT_DETACH);
    platform::set_prompts(nullptr);
    SetTarvikClock(nullptr);
    DrivesStopping = false;
  }

  // The window as the program makes it; its start-up step signs in and mounts S:.
  TVelmoDriveSettingsForm& Start() {
    InitializeDriveSettings();
    form = std::make_unique<TVelmoDriveSettingsForm>(false);
    form->OnTerminate = [] {};
    QApplication::processEvents();
    EXPECT_TRUE(IsMounted(mount)) << mount;
    return *form;
  }

  std::string root, cache, mount, alice;
  std::unique_ptr<testservice::TestService> svc;
  std::shared_ptr<platform::ScriptedPrompts> prompts;
  std::unique_ptr<TVelmoDriveSettingsForm> form;
};

TEST_F(SettingsFormCacheTest, ClearAsksThenKeepsTheOpenAndTheChangedCopies) {
  svc->files().create_file(alice, 0, "read.txt", "downloaded");
  svc->files().create_file(alice, 0, "open.txt", "held open");
  svc->files().create_file(alice, 0, "edited.txt", "remote");
  const std::int64_t docs = svc->files().create_folder(alice, 0, "docs");
  svc->files().create_file(alice, docs, "inner.txt", "inner");
  auto& f = Start();

  EXPECT_EQ(process_test::read_file(mount + "/read.txt"), "downloaded");
  EXPECT_EQ(process_test::read_file(mount + "/docs/inner.txt"), "inner");
  HeldFile file(mount + "/open.txt");
  const int held = file.fd;
  ASSERT_GE(held, 0);
  char first = 0;
  ASSERT_EQ(::read(held, &first, 1), 1);
  ASSERT_TRUE(WriteThrough(mount + "/edited.txt", "changed here"));
  // The kernel reports the last close of a file after close(2) returned.
  ASSERT_TRUE(eventually([&] {
    return !IsCacheFileOpen(cache + "/read.txt") && !IsCacheFileOpen(cache + "/docs/inner.txt") &&
           !IsCacheFileOpen(cache + "/edited.txt");
  }));
  const std::set<std::string> all{"docs/inner.txt", "edited.txt", "open.txt", "read.txt"};
  std::set<std::string> before = FilesBelow(cache);
  before.erase(kCacheMarkerName);
  ASSERT_EQ(before, all);

  // "No" deletes nothing.
  prompts->answer_message(platform::MessageResult::No);
  f.btCacheClear->click();
  std::vector<platform::ScriptedPrompts::Call> questions;
  for (const auto& call : prompts->calls())
    if (call.kind == platform::ScriptedPrompts::Kind::Message) questions.push_back(call);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].title, "Clearing drive cache...");
  EXPECT_NE(questions[0].text.find(cache), std::string::npos) << questions[0].text;
  EXPECT_EQ(questions[0].buttons, platform::MessageButtons::YesNo);
  std::set<std::string> after = FilesBelow(cache);
  after.erase(kCacheMarkerName);
  EXPECT_EQ(after, all);

  // "Yes": the copies the server has go to the trash; the open and the changed one stay.
  prompts->answer_message(platform::MessageResult::Yes);
  f.btCacheClear->click();
  EXPECT_EQ(FilesBelow(cache), (std::set<std::string>{kCacheMarkerName, "edited.txt", "open.txt"}));
  const std::string trash = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash/files/";
  EXPECT_EQ(process_test::read_file(trash + "read.txt"), "downloaded");
  EXPECT_EQ(process_test::read_file(trash + "inner.txt"), "inner");
  EXPECT_TRUE(Logged("cache.clear", cache)) << "the clear is logged";
  // The drive goes on: the change and the open file read as before, the rest downloads.
  EXPECT_EQ(process_test::read_file(mount + "/edited.txt"), "changed here");
  char rest[16] = {};
  EXPECT_EQ(::read(held, rest, sizeof rest), 8);
  EXPECT_STREQ(rest, "eld open");
  file.close();
  EXPECT_EQ(process_test::read_file(mount + "/read.txt"), "downloaded");
}

TEST_F(SettingsFormCacheTest, TheCleanUpTimerDeletesOldCopiesButNeverAChangedOrOpenOne) {
  WriteDriveValue("FileCacheDelete", "1");
  WriteDriveValue("FileCacheDeleteTimeout", "8");
  // Written on the server years ago: the copy takes that time, but it is new in the cache.
  svc->files().create_file(alice, 0, "old.txt", "old content", "2015-03-01 12:00:00");
  svc->files().create_file(alice, 0, "open.txt", "held open");
  svc->files().create_file(alice, 0, "edited.txt", "remote");
  auto& f = Start();
  EXPECT_TRUE(f.tmCacheDelete->isActive());
  EXPECT_EQ(f.tmCacheDelete->interval(), 1800000);

  EXPECT_EQ(process_test::read_file(mount + "/old.txt"), "old content");
  HeldFile file(mount + "/open.txt");
  const int held = file.fd;
  ASSERT_GE(held, 0);
  char byte = 0;
  ASSERT_EQ(::read(held, &byte, 1), 1);
  ASSERT_TRUE(WriteThrough(mount + "/edited.txt", "changed here"));
  ASSERT_TRUE(
      eventually([&] { return !IsCacheFileOpen(cache + "/old.txt") && !IsCacheFileOpen(cache + "/edited.txt"); }));

  const std::time_t now = std::time(nullptr);
  struct Tick {
    const char* when;
    std::time_t at;
    std::set<std::string> left;
  } ticks[] = {
      {"an hour on: every copy is young", now + 3600, {"edited.txt", "old.txt", "open.txt"}},
      {"nine hours on: the old copy goes, the changed and the open one stay", now + 9 * 3600, {"edited.txt", "open.txt"}},
  };
  for (const auto& tick : ticks) {
    f.CacheClock = [at = tick.at] { return at; };
    ASSERT_TRUE(QMetaObject::invokeMethod(f.tmCacheDelete, "timeout"));
    ASSERT_TRUE(eventually([] { return !CacheCleanupRunning(); }));
    std::set<std::string> left = FilesBelow(cache);
    left.erase(kCacheMarkerName);
    EXPECT_EQ(left, tick.left) << tick.when;
  }
  EXPECT_TRUE(Logged("cache.delete", cache + "/old.txt"));
  EXPECT_EQ(process_test::read_file(mount + "/edited.txt"), "changed here");
  file.close();

  // Stopped drives stop the timer.
  f.mnStartStopClick();
  EXPECT_FALSE(f.tmCacheDelete->isActive());
}

// The window ends while its clean-up works on a file: the end waits for the clean-up's
// thread, which stops after that file, so no clean-up runs on into the end of the program.
// The clean-up is held at its file until the window's end asks it to stop, then until the
// window is gone (which never comes first when the end waits) or a while has passed.
TEST_F(SettingsFormCacheTest, TheWindowsEndWaitsForItsCleanUp) {
  WriteDriveValue("FileCacheDelete", "1");
  WriteDriveValue("FileCacheDeleteTimeout", "8");
  svc->files().create_file(alice, 0, "old.txt", "old content");
  svc->files().create_file(alice, 0, "older.txt", "older content");
  auto& f = Start();
  EXPECT_EQ(process_test::read_file(mount + "/old.txt"), "old content");
  EXPECT_EQ(process_test::read_file(mount + "/older.txt"), "older content");
  ASSERT_TRUE(eventually([&] { return !IsCacheFileOpen(cache + "/old.txt") && !IsCacheFileOpen(cache + "/older.txt"); }));

  std::atomic<bool> entered{false}, gone{false}, outlived{false};
  std::atomic<int> deleting{0};
  SetCacheDeletingHook([&](const std::string&) {
    if (deleting++ > 0) return;
    entered = true;
    while (!DrivesStopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!gone && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    outlived = gone.load();
  });
  f.CacheClock = [] { return std::time(nullptr) + 9 * 3600; };
  ASSERT_TRUE(QMetaObject::invokeMethod(f.tmCacheDelete, "timeout"));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_TRUE(CacheCleanupRunning());
  form.reset();
  gone = true;
  EXPECT_FALSE(CacheCleanupRunning()) << "the clean-up's thread ended before the window";
  EXPECT_TRUE(eventually([] { return !CacheCleanupRunning(); }));
  SetCacheDeletingHook({});
  EXPECT_FALSE(outlived) << "the clean-up worked on after the window was gone";
  EXPECT_EQ(deleting.load(), 1) << "the clean-up stopped after the file it was at";
}

// A stop leaves the drives stopping; the next start of any kind begins afresh, so one
// failed attempt to fetch the user's details is tried again, and listings read every page.
TEST_F(SettingsFormCacheTest, TheDrivesMountAgainAfterAStop) {
  const std::int64_t big = svc->files().create_folder(alice, 0, "big");
  std::vector<std::string> names;
  for (int i = 0; i < 1100; ++i) names.push_back("f" + std::to_string(10000 + i));
  ASSERT_EQ(svc->files().create_folders(alice, big, names).size(), names.size());
  auto& f = Start();

  struct Restart {
    const char* how;
    std::function<void()> stop, start;
  } restarts[] = {
      {"Stop Drive, then Start Drive", [&] { f.mnStartStopClick(); }, [&] { f.mnStartStopClick(); }},
      {"a sign-in elsewhere (unmount, mount)", [] {},
       [] { ASSERT_TRUE(msg::broadcast(TarvikSignInMessage, 0, 0)); }},
  };
  for (const auto& restart : restarts) {
    restart.stop();
    svc->faults().add("getMyInfo", {Fault::api_error("error", "Try again later.")});
    restart.start();
    ASSERT_TRUE(eventually([&] { return f.Drives[0]->IsMounted() && !f.Mounting; })) << restart.how;
    EXPECT_TRUE(IsMounted(mount)) << restart.how;
    EXPECT_FALSE(DrivesStopping) << restart.how;
    std::error_code ec;
    std::size_t listed = 0;
    for (const auto& entry : fs::directory_iterator(mount + "/big", ec)) listed += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(listed, names.size()) << restart.how;
  }
}

TEST_F(SettingsFormCacheTest, ANewCacheFolderTakesTheChangedCopiesTheUploaderHasNotTaken) {
  svc->files().create_file(alice, 0, "read.txt", "downloaded");
  svc->files().create_file(alice, 0, "taken.txt", "remote");
  svc->files().create_file(alice, 0, "edited.txt", "remote");
  // The upload program's window in this process: it takes what it is told to.
  std::atomic<int> answer{1};
  std::atomic<int> received{0};
  msg::Window uploads(kUploadsFormClass);
  uploads.on_copy_data([&](const msg::CopyData&) -> msg::LResult {
    ++received;
    return answer.load();
  });
  auto& f = Start();

  EXPECT_EQ(process_test::read_file(mount + "/read.txt"), "downloaded");
  ASSERT_TRUE(WriteThrough(mount + "/taken.txt", "taken by the uploader"));
  ASSERT_TRUE(eventually([&] { return received.load() >= 1; }));
  // The next request is refused: it waits in the drive's queue.
  answer = 0;
  ASSERT_TRUE(WriteThrough(mount + "/edited.txt", "changed here"));
  ASSERT_TRUE(eventually([&] { return received.load() >= 2; }));

  const std::string moved = root + "/new cache";
  fs::create_directories(moved);
  f.ShowSettings();
  f.ChooseCacheFolder(moved);
  f.btOk->click();
  ASSERT_TRUE(IsMounted(mount));
  EXPECT_EQ(DriveSettingsSnapshot().CacheFolder, moved);

  // The waiting change moved with its mark, and the drive shows it.
  EXPECT_TRUE(HasChangedMark(moved + "/edited.txt"));
  EXPECT_FALSE(fs::exists(cache + "/edited.txt"));
  EXPECT_EQ(process_test::read_file(mount + "/edited.txt"), "changed here");
  // What the uploader took stays where its request names it; a plain copy stays behind.
  EXPECT_TRUE(HasChangedMark(cache + "/taken.txt"));
  EXPECT_EQ(process_test::read_file(cache + "/taken.txt"), "taken by the uploader");
  EXPECT_TRUE(fs::exists(cache + "/read.txt"));
  EXPECT_TRUE(Logged("cache.move", cache + "/edited.txt"));
}

}  // namespace
