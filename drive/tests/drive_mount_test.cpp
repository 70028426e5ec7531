// Drive objects and mounting on real FUSE mounts against the test service: the names the
// system sees, the drive atom, the sign-in before mounting, unmounting, and the drive
// settings' normalisation.
#include "drive/tests/drive_test_fixture.h"

#include "platform/atoms.h"
#include "platform/folders.h"
#include "platform/tests/fskit_test_util.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using drive_test::DriveServiceTest;

// The mount at folder in /proc/self/mountinfo: "type source", or empty.
std::string MountOf(const std::string& folder) {
  // find_mount fills entry from the matching line, and the empty result on a miss lets the tests
  // check with a plain comparison against "" that a mount has gone after UnmountAll or a killed
  // helper.
  fskit_test::MountEntry entry;
  return fskit_test::find_mount(folder, &entry) ? entry.type + " " + entry.source : std::string();
}

// Per the expectations, the trailing backslash leaves the letter, spaces and outer separators
// leave the folder, forward slashes become backslashes ("/Projects/A/" gives "Projects\\A"), and
// an empty label takes the default label.
TEST(LiteDrive, SettersNormaliseTheirValues) {
  TLiteDrive d("S:\\", "", " /Projects/A/ ");
  EXPECT_EQ(d.DriveLetter(), "S:");
  EXPECT_EQ(d.DriveLabel(), "Velmo Drive");
  EXPECT_EQ(d.DriveFolder(), "Projects\\A");
  // The literal is two backslashes, "x" and one backslash; all leading and trailing separators go,
  // leaving "x".
  d.SetDriveFolder("\\\\x\\");
  EXPECT_EQ(d.DriveFolder(), "x");
  d.SetDriveLabel("Work");
  EXPECT_EQ(d.DriveLabel(), "Work");
}

// Each case pairs a server name with whether it may become a node: empty, "." and "..", either
// separator and an embedded NUL are refused, 255 bytes pass and 256 do not, while "..." and a "~$"
// name pass this check.
TEST(LiteDrive, ServerNamesAreCheckedBeforeTheyBecomeNodes) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"a.txt", true},  {"", false},       {".", false},         {"..", false},
               {"a/b", false},   {"a\\b", false},   {std::string("a\0b", 3), false},
               {std::string(255, 'x'), true},       {std::string(256, 'x'), false},
               {"...", true},    {"~$x", true}};
  // The size is streamed rather than the name because the long and NUL-holding names print
  // unreadably.
  for (const auto& c : cases) EXPECT_EQ(IsAcceptableItemName(c.name), c.ok) << c.name.size();
}

// The whole id is read as a signed 64-bit value: one past the 32-bit maximum and the 64-bit
// maximum come back whole, while a non-digit, a sign, an overflowing 20-digit id, an empty id and
// "0" all give 0.
TEST(LiteDrive, FileIndexesAreWhole64BitIds) {
  EXPECT_EQ(FileIndexOf("123456"), 123456);
  EXPECT_EQ(FileIndexOf("2147483648"), 2147483648LL);
  EXPECT_EQ(FileIndexOf("9223372036854775807"), 9223372036854775807LL);
  EXPECT_EQ(FileIndexOf(""), 0);
  EXPECT_EQ(FileIndexOf("0"), 0);
  EXPECT_EQ(FileIndexOf("12x"), 0);
  EXPECT_EQ(FileIndexOf("-5"), 0);
  EXPECT_EQ(FileIndexOf("99999999999999999999"), 0);
}

// Adds nothing to the fixture; it only gives these mount tests a suite name of their own.
class DriveMountTest : public DriveServiceTest {};

// The "errno N" text for a failed read puts the cause in the failure message instead of an empty
// value; a value longer than the 256-byte buffer makes getxattr fail with ERANGE and shows that
// way.
std::string RootXattr(const std::string& folder, const char* name) {
  char value[256] = {};
  const ssize_t n = ::getxattr(folder.c_str(), name, value, sizeof value);
  return n < 0 ? "errno " + std::to_string(errno) : std::string(value, static_cast<size_t>(n));
}

TEST_F(DriveMountTest, TwoDrivesMountWithTheirNamesAtomsAndVolumeValues) {
  // The fixture's setup can fail fatally, for example when the service is not there; the body then
  // returns at once, as in every test here.
  if (HasFatalFailure()) return;
  // Parent 0 puts items at the top of the account, as the listing of S: below shows.
  const int64_t projects = svc->files().create_folder(alice.id, 0, "Projects");
  svc->files().create_file(alice.id, projects, "plan.txt", "plan");
  svc->files().create_file(alice.id, 0, "top.txt", "top");

  // S: mounts the whole account; T: is given a letter with a backslash, the folder "/Projects/"
  // and the label "Work", so it lists only plan.txt.
  auto& s = MountDrive("S:");
  auto& t = MountDrive("T:\\", "/Projects/", "Work");
  ASSERT_TRUE(s.IsMounted() && t.IsMounted());

  EXPECT_EQ(s.MountFolder(), mountRoot + "/S");
  // The mount's source joins three fields with ';', the first the letter; for T: the third is its
  // ShareName(), made from the home folder's name and the letter.
  EXPECT_EQ(MountOf(s.MountFolder()), "fuse.VelmoFS S:;Velmo;Tarvik");
  const std::string profile = std::filesystem::path(platform::folders::home()).filename().string();
  EXPECT_EQ(t.ShareName(), profile + "-T");
  EXPECT_EQ(MountOf(t.MountFolder()), "fuse.VelmoFS T:;Velmo;" + profile + "-T");
  EXPECT_EQ(t.VolumeLabel(), "Work");
  EXPECT_EQ(s.VolumeSerial(), 0x19760406u);
  EXPECT_EQ(t.VolumeSerial(), 0x19760406u);
  // File managers read them from the mount's root.
  EXPECT_EQ(RootXattr(t.MountFolder(), "user.velmo.volumelabel"), "Work");
  // The root attribute gives the serial as bare hex digits, so 0x19760406 reads "19760406".
  EXPECT_EQ(RootXattr(s.MountFolder(), "user.velmo.volumeserial"), "19760406");
  // atoms::find returns 0 when no atom of that name exists, so a non-zero value shows the mount
  // registered one for its letter.
  EXPECT_NE(platform::atoms::find("S:=VelmoDrive"), 0);
  EXPECT_NE(platform::atoms::find("T:=VelmoDrive"), 0);

  EXPECT_EQ(ListNames(s.MountFolder()), (std::vector<std::string>{"Projects", "top.txt"}));
  EXPECT_EQ(ListNames(t.MountFolder()), (std::vector<std::string>{"plan.txt"}));
  struct statvfs st {};
  EXPECT_EQ(::statvfs(s.MountFolder().c_str(), &st), 0);
  EXPECT_GT(st.f_blocks, 0u);  // the cache folder's disk

  // MountFolder() still answers after unmounting, which lets the checks below look for the mount
  // entry and the folder at the same path.
  UnmountAll(DrivePointers(), flags);
  EXPECT_FALSE(s.IsMounted());
  EXPECT_EQ(MountOf(s.MountFolder()), "");
  EXPECT_EQ(MountOf(t.MountFolder()), "");
  EXPECT_EQ(platform::atoms::find("S:=VelmoDrive"), 0);
  EXPECT_EQ(platform::atoms::find("T:=VelmoDrive"), 0);
  EXPECT_FALSE(std::filesystem::exists(s.MountFolder()));
  EXPECT_EQ(s.RootFolder(), nullptr);
}

// Delay is handed the 5000 ms wait between attempts; counting it instead of sleeping runs all
// three attempts at once, and with two faults queued the third attempt succeeds after two waits.
TEST_F(DriveMountTest, MountingRetriesTheUserDetailsThreeTimes) {
  if (HasFatalFailure()) return;
  TDrive d("S:", "", "", options);
  std::vector<TDrive*> list{&d};
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, TNotifyType>> shown;
  TMountAllEvents events;
  events.Status = [&](const std::string& text) { texts.push_back(text); };
  events.Notify = [&](const std::string& text, TNotifyType kind) { shown.emplace_back(text, kind); };
  int waits = 0;
  events.Delay = [&](unsigned ms) {
    EXPECT_EQ(ms, 5000u);
    ++waits;
  };
  // Two failures, then the details come: the drive mounts after two waits.
  svc->faults().add("getMyInfo", {testservice::Fault::api_error("error", "Busy"),
                                  testservice::Fault::api_error("error", "Busy")});
  EXPECT_TRUE(MountAll(list, flags, events));
  EXPECT_TRUE(d.IsMounted());
  EXPECT_EQ(waits, 2);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Retrieving user details. Attempt 3 of 3..."), texts.end());
  EXPECT_TRUE(shown.empty());
  UnmountAll(list, flags);
  flags = {};  // "Start Drive" clears Stopped before it mounts again

  // Three failures: one notification with the server's text, nothing mounted.
  waits = 0;
  // Three faults use every attempt: no wait follows the last one, so waits is again 2, and only
  // the last error's text is notified.
  svc->faults().add("getMyInfo", {testservice::Fault::api_error("error", "Busy"),
                                  testservice::Fault::api_error("error", "Busy"),
                                  testservice::Fault::api_error("error", "Still busy")});
  EXPECT_FALSE(MountAll(list, flags, events));
  EXPECT_FALSE(d.IsMounted());
  EXPECT_EQ(waits, 2);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Still busy");
  EXPECT_EQ(shown[0].second, neCommon);
  // The flag is cleared even on failure; left set, it would make the next MountAll refuse at once,
  // as the test below shows.
  EXPECT_FALSE(flags.Mounting);

  // Stopped between attempts: no further attempt and no mount.
  waits = 0;
  svc->faults().add("getMyInfo", {testservice::Fault::api_error("error", "Busy")});
  // Status is called at each attempt, so setting Stopped here stops MountAll before its first wait
  // and no second attempt is made.
  events.Status = [&](const std::string& text) {
    texts.push_back(text);
    flags.Stopped = true;
  };
  EXPECT_FALSE(MountAll(list, flags, events));
  EXPECT_EQ(waits, 0);
  EXPECT_FALSE(d.IsMounted());
  EXPECT_FALSE(flags.Stopped);  // cleared at the end
}

TEST_F(DriveMountTest, AFailedSignInMountsNothing) {
  if (HasFatalFailure()) return;
  // With a wrong password the sign-in fails before any folder is listed, so the service never sees
  // getFolderContents.
  tarvik_test::PointAt(svc->address(), "alice", "wrong");
  TDrive d("S:", "", "", options);
  std::vector<TDrive*> list{&d};
  EXPECT_FALSE(MountAll(list, flags));
  EXPECT_FALSE(d.IsMounted());
  EXPECT_FALSE(IsAnyMounted(list));
  EXPECT_TRUE(svc->log().entries_for("getFolderContents").empty());

  // The same list and flags mount once the password is right: the failed attempt leaves nothing
  // behind that blocks a retry.
  tarvik_test::PointAt(svc->address(), "alice", "pw-alice");
  EXPECT_TRUE(MountAll(list, flags));
  EXPECT_TRUE(IsAnyMounted(list));
  UnmountAll(list, flags);
  EXPECT_FALSE(IsAnyMounted(list));
}

// While Mounting is set both MountAll and UnmountAll do nothing, so the unmount below leaves the
// drive mounted.
TEST_F(DriveMountTest, MountAllAndUnmountAllKeepOutWhileMounting) {
  if (HasFatalFailure()) return;
  TDrive d("S:", "", "", options);
  std::vector<TDrive*> list{&d};
  flags.Mounting = true;
  EXPECT_FALSE(MountAll(list, flags));
  EXPECT_FALSE(d.IsMounted());
  flags.Mounting = false;
  ASSERT_TRUE(MountAll(list, flags));
  flags.Mounting = true;
  UnmountAll(list, flags);
  EXPECT_TRUE(d.IsMounted());
  flags.Mounting = false;
  UnmountAll(list, flags);
  EXPECT_FALSE(d.IsMounted());
}

TEST_F(DriveMountTest, ALetterInUseIsRefusedWithTheNotification) {
  if (HasFatalFailure()) return;
  auto& first = MountDrive("S:");
  ASSERT_TRUE(first.IsMounted());
  // A second drive on the same letter but another folder must be refused without touching the
  // first.
  TDrive second("S:", "", "Other", options);
  second.Mount();
  EXPECT_FALSE(second.IsMounted());
  EXPECT_EQ(second.FileSystem(), nullptr);
  auto n = Notes();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back().first, "Could not mount S. The drive already exists.");
  EXPECT_EQ(n.back().second, neCommon);
  EXPECT_TRUE(first.IsMounted());
  // The account has no files in this test, so the empty listing only shows that the first mount
  // still answers.
  EXPECT_EQ(ListNames(first.MountFolder()), std::vector<std::string>{});
}

TEST_F(DriveMountTest, TheUserNamePlaceholderIsReplacedPerMountNotInTheTemplate) {
  if (HasFatalFailure()) return;
  const int64_t home = svc->files().create_folder(alice.id, 0, "home");
  const int64_t mine = svc->files().create_folder(alice.id, home, "alice");
  svc->files().create_file(alice.id, mine, "mine.txt", "x");
  auto& d = MountDrive("S:", "home/%cloudusername%");
  // The stored folder keeps the placeholder (only the slash is converted); CloudFolder() holds the
  // user name the mount put in its place.
  EXPECT_EQ(d.DriveFolder(), "home\\%cloudusername%");
  EXPECT_EQ(d.CloudFolder(), "home\\alice");
  EXPECT_EQ(ListNames(d.MountFolder()), std::vector<std::string>{"mine.txt"});

  // The next user gets their own folder from the same template.
  UnmountAll(DrivePointers(), flags);
  auto bob = svc->users().add_user("bob", "pw-bob");
  const int64_t bobHome = svc->files().create_folder(bob.id, 0, "home");
  const int64_t bobs = svc->files().create_folder(bob.id, bobHome, "bob");
  svc->files().create_file(bob.id, bobs, "bobs.txt", "y");
  // Only the sign-in changes; the same drive objects mount again and the template is filled in
  // afresh for the new user.
  tarvik_test::PointAt(svc->address(), "bob", "pw-bob");
  ASSERT_TRUE(MountAll(DrivePointers(), flags));
  EXPECT_EQ(d.CloudFolder(), "home\\bob");
  EXPECT_EQ(ListNames(d.MountFolder()), std::vector<std::string>{"bobs.txt"});
}

TEST_F(DriveMountTest, AMissingRemoteFolderIsCreated) {
  if (HasFatalFailure()) return;
  auto& d = MountDrive("S:", "New");
  EXPECT_EQ(ListNames(d.MountFolder()), std::vector<std::string>{});
  // The missing folder is made with one create request, and the root node then takes that new
  // folder's id while keeping the name "\\".
  EXPECT_EQ(svc->log().entries_for("doCreateNewFolder").size(), 1u);
  auto children = svc->files().children(alice.id, 0);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].name, "New");
  auto root = d.RootFolder();
  ASSERT_TRUE(root);
  // The tree lock is held while the root node's fields are read.
  std::lock_guard lock(d.FTreeLock);
  EXPECT_EQ(root->Id(), std::to_string((*children)[0].id));
  EXPECT_EQ(root->Name(), "\\");
}

TEST_F(DriveMountTest, ARemoteFolderThatCannotBeMadeIsReportedAndListsNothing) {
  if (HasFatalFailure()) return;
  svc->faults().add("doCreateNewFolder", {testservice::Fault::api_error("error", "No room")});
  auto& d = MountDrive("S:", "Missing");
  EXPECT_EQ(ListNames(d.MountFolder()), std::vector<std::string>{});
  // When the folder cannot be made, no listing is asked for, and the notification joins the
  // folder's name with the server's text.
  EXPECT_TRUE(svc->log().entries_for("getFolderContents").empty());
  auto n = Notes();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back().first, "Could not create Missing. No room");
  EXPECT_EQ(n.back().second, neOtherError);
}

// The helper process mounting S: at root; its first output line.
struct Helper {
  // -1 means there is no child left to kill or reap.
  pid_t pid = -1;
  // out reads the helper's standard output; in writes to its standard input, and closing it gives
  // the helper end of input.
  int out = -1;
  int in = -1;

  // uploader: the upload program the helper starts with the mount. The helper leads a
  // process group of its own, which the programs it starts inherit.
  bool Start(const std::string& address, const std::string& root, const std::string& uploader = {}) {
    // Flags and values go in pairs because the helper reads its arguments two at a time.
    std::vector<std::string> args = {VELMO_DRIVE_MOUNT_HELPER, "--address", address, "--user", "alice",
                                     "--password", "pw-alice", "--root", root, "--letter", "S"};
    // With --start-uploader on the helper starts the upload program before it prints its "drive"
    // line, so the program exists once FirstLine returns.
    if (!uploader.empty()) args.insert(args.end(), {"--uploader", uploader, "--start-uploader", "on"});
    std::vector<char*> argv;
    // argv must end with nullptr for execv; the strings stay alive because the child execs
    // straight away.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return false;
    pid = ::fork();
    // setpgid makes the child lead a group of its own, so GroupMembers(pid) finds what it starts;
    // closing the write end of its own input lets it see end of input once the parent closes in.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      execv(argv[0], argv.data());
      // _exit on a failed exec leaves the forked copy of the test runner without running its exit
      // handlers.
      _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    // The parent closes the child's ends, so out reports end of file once the helper exits.
    out = from_child[0];
    return pid > 0;
  }

  // The first line of output, waiting up to 30 s.
  std::string FirstLine() {
    std::string line;
    char c;
    pollfd p{out, POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // A helper not yet reaped is killed here; tests set pid to -1 after their own waitpid so a
  // reused pid is never signalled.
  ~Helper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
};

// SIGKILL gives the helper no chance to unmount, so the mount entry stays with nothing serving it;
// the next mount at the same folder must clear it and succeed.
TEST_F(DriveMountTest, AMountLeftByAKilledDriveIsClearedByTheNextMount) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "seen.txt", "x");
  Helper helper;
  ASSERT_TRUE(helper.Start(svc->address(), mountRoot));
  const std::string folder = mountRoot + "/S";
  ASSERT_EQ(helper.FirstLine(), "drive " + folder);
  EXPECT_EQ(ListNames(folder), std::vector<std::string>{"seen.txt"});
  EXPECT_NE(platform::atoms::find("S:=VelmoDrive"), 0);

  ::kill(helper.pid, SIGKILL);
  ::waitpid(helper.pid, nullptr, 0);
  helper.pid = -1;
  struct stat st {};
  EXPECT_NE(::stat(folder.c_str(), &st), 0);  // the dead mount answers ENOTCONN
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(platform::atoms::find("S:=VelmoDrive"), 0);  // its atom died with it

  auto& s = MountDrive("S:");
  ASSERT_TRUE(s.IsMounted());
  EXPECT_EQ(ListNames(folder), std::vector<std::string>{"seen.txt"});
  EXPECT_EQ(MountOf(folder), "fuse.VelmoFS S:;Velmo;Tarvik");
}

// Closing in ends the helper's read loop, so it unmounts, prints "unmounted" and exits 0;
// FirstLine then returns that next line.
TEST_F(DriveMountTest, TheHelperUnmountsWhenItsInputEnds) {
  if (HasFatalFailure()) return;
  Helper helper;
  ASSERT_TRUE(helper.Start(svc->address(), mountRoot));
  const std::string folder = mountRoot + "/S";
  ASSERT_EQ(helper.FirstLine(), "drive " + folder);
  ::close(helper.in);
  helper.in = -1;
  EXPECT_EQ(helper.FirstLine(), "unmounted");
  int status = 0;
  ::waitpid(helper.pid, &status, 0);
  helper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(MountOf(folder), "");
  EXPECT_EQ(platform::atoms::find("S:=VelmoDrive"), 0);
}

// Processes of process group group other than its leader that have not ended.
std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc that are not all digits are not processes; the leader itself is skipped so
    // only what it started counts.
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stol(name) == group) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The fields are read after the last ')' because the command name in parentheses may hold
    // spaces or parentheses; state, parent and group follow it, and zombies ('Z') have ended.
    const size_t close = stat.rfind(')');
    char state = 0;
    long parent = 0, pgrp = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 && pgrp == group &&
        state != 'Z')
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// Polls every 50 ms and checks once more after the deadline, so a condition met just at the end
// still counts.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds patience = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Another run's upload program from the same file, with a home and runtime folder of its
// own, must outlive the helper: the helper ends only the program it started.
TEST_F(DriveMountTest, TheHelperEndsOnlyTheUploadProgramItStarted) {
  if (HasFatalFailure()) return;
  const std::string programs = tarvik_test::TestDir("helper-programs");
  // Both runs use this one copied file, so the helper cannot tell its own program from the other
  // by path.
  const std::string uploader = programs + "/Velmo.Drive.Uploader";
  std::filesystem::copy_file(VELMO_UPLOADER, uploader, std::filesystem::copy_options::overwrite_existing);
  const std::string other = tarvik_test::TestDir("other-run");
  std::vector<std::string> env;
  // Each variable gets its own 0700 folder, so the other run shares no settings or runtime folder
  // with the helper's.
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                          "VELMO_MACHINE_DIR"}) {
    const std::string dir = other + "/" + var;
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    env.push_back(std::string(var) + "=" + dir);
  }
  const pid_t foreign = ::fork();
  if (foreign == 0) {
    // putenv keeps the pointers into env, which stay valid in the child until exec replaces it.
    for (auto& e : env) ::putenv(e.data());
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::execl(uploader.c_str(), uploader.c_str(), "/tray", nullptr);
    _exit(127);
  }
  ASSERT_GT(foreign, 0);
  // waitpid with WNOHANG returns 0 while the child lives and is unreaped.
  auto foreign_runs = [&] { return ::waitpid(foreign, nullptr, WNOHANG) == 0; };
  const std::string foreign_exe = "/proc/" + std::to_string(foreign) + "/exe";
  // Waits until the child has exec'd the copy, so the process checked later is the upload program
  // and not the forked test.
  EXPECT_TRUE(Eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink(foreign_exe, ec) == uploader;
  }));

  {
    Helper helper;
    ASSERT_TRUE(helper.Start(svc->address(), mountRoot, uploader));
    ASSERT_EQ(helper.FirstLine(), "drive " + mountRoot + "/S");
    // The helper leads its group, so its pid is the group id.
    const pid_t group = helper.pid;
    EXPECT_TRUE(Eventually([&] { return !GroupMembers(group).empty(); })) << "the helper started no upload program";
    ASSERT_EQ(::write(helper.in, "quit\n", 5), 5);
    EXPECT_EQ(helper.FirstLine(), "unmounted");
    int status = 0;
    ::waitpid(helper.pid, &status, 0);
    helper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The group must empty within 10 s, showing the helper ended the program it started.
    EXPECT_TRUE(Eventually([&] { return GroupMembers(group).empty(); }, std::chrono::seconds(10)))
        << "the helper left its own upload program running";
    // Any leftovers are killed so they do not outlive the test.
    for (pid_t left : GroupMembers(group)) ::kill(left, SIGKILL);
  }
  EXPECT_TRUE(foreign_runs()) << "the helper ended an upload program it did not start";
  ::kill(foreign, SIGTERM);
  // The other run is asked to end with SIGTERM and is killed and reaped if it has not ended within
  // 10 s.
  if (!Eventually([&] { return ::waitpid(foreign, nullptr, WNOHANG) == foreign; }, std::chrono::seconds(10))) {
    ::kill(foreign, SIGKILL);
    ::waitpid(foreign, nullptr, 0);
  }
}

}  // namespace
