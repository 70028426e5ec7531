// The road of a saved file between real processes: Velmo.Drive mounted on the test
// service starts Velmo.Drive.Uploader, a process writes and closes a file on the mount,
// the upload arrives with the file's content and the drive's node takes the remote id; a
// drive killed before its hand-off hands the change over at its next start; an editor's
// saves go as temporary copies, one after the other, the last one winning.
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"
#include "client/velmoapps_common.h"
#include "platform/processes.h"
#include "drive/tests/drive_program_fixture.h"
#include "drive/tests/mount_test_support.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using process_test::eventually;
using process_test::lines_of;

namespace {

using drive_test::MountInfoOf;
using drive_test::WriteThrough;

constexpr int patience_ms = 60000;
constexpr std::chrono::seconds long_patience{90};

std::string Xattr(const std::string& Path, const char* Name) {
  char value[64];
  const ssize_t n = ::getxattr(Path.c_str(), Name, value, sizeof value);
  return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

class UploadHandoffProcess : public drive_test::DriveProgramTest {};

}  // namespace

TEST_F(UploadHandoffProcess, AClosedFileReachesTheServiceAndItsNodeTakesTheRemoteId) {
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();

  const std::string content = "minutes of the meeting\n" + std::string(200000, 'x');
  ASSERT_TRUE(WriteThrough(mount + "/Minutes.txt", content));
  ASSERT_TRUE(eventually([&] { return ServiceHolds("Minutes.txt", content); }, long_patience));
  const auto item = ServiceFile("Minutes.txt");
  ASSERT_TRUE(item);
  // The report reached the drive: the file index is the remote id...
  EXPECT_TRUE(eventually([&] { return Xattr(mount + "/Minutes.txt", "user.velmo.fileindex") == std::to_string(item->id); }))
      << Xattr(mount + "/Minutes.txt", "user.velmo.fileindex");
  // ...and the copy lost its "changed" mark once the upload program had it.
  EXPECT_TRUE(eventually([&] { return Xattr(cache + "/Projects/Minutes.txt", "user.velmo.changed").empty(); },
                         long_patience));

  // A file the server knows gets a new version under the same id.
  ASSERT_TRUE(WriteThrough(mount + "/Plan.md", "# Plan\n\n1. Upload on close.\n"));
  EXPECT_TRUE(eventually([&] { return ServiceHolds("Plan.md", "# Plan\n\n1. Upload on close.\n"); }, long_patience));
  EXPECT_EQ(ServiceFile("Plan.md")->id, planId);

  // An editor that keeps its file open saves twice: two temporary copies of one drive
  // path, uploaded one after the other; the later save is what the service keeps.
  const std::string editor = folder + "/soffice.bin";
  fs::copy_file("/bin/cp", editor, fs::copy_options::overwrite_existing);
  ::chmod(editor.c_str(), 0755);
  const std::string first = process_test::test_root() + "/first.ods", second = process_test::test_root() + "/second.ods";
  std::ofstream(first) << "first save " << std::string(300000, '1');
  std::ofstream(second) << "second save " << std::string(300000, '2');
  ASSERT_EQ(QProcess::execute(QString::fromStdString(editor), {QString::fromStdString(first), QString::fromStdString(mount + "/Budget.ods")}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // copies are named by the second
  ASSERT_EQ(QProcess::execute(QString::fromStdString(editor), {QString::fromStdString(second), QString::fromStdString(mount + "/Budget.ods")}), 0);
  EXPECT_TRUE(eventually([&] { return ServiceHolds("Budget.ods", process_test::read_file(second)); }, long_patience));
  // The temporary copies went with their uploads.
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(TempFolder()))
      if (entry.path().filename().string().rfind("Budget_", 0) == 0) return false;
    return true;
  }));

  // Ended in order, the drive asks the upload program to close.
  StopDrive(false);
  EXPECT_TRUE(eventually([&] {
    for (pid_t pid : platform::processes::list_by_name("Velmo.Drive.Uploader")) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).parent_path() == folder) return false;
    }
    return true;
  }));
}

TEST_F(UploadHandoffProcess, AChangeTheKilledDriveHadNotHandedOverGoesAtItsNextStart) {
  // No upload program beside the drive: the hand-off cannot be made.
  StartDrive();
  const std::string content = "written before the kill\n";
  ASSERT_TRUE(WriteThrough(mount + "/Notes.txt", content));
  const std::string log = LogsFolder() + "/Velmo.Drive.00.queue.error.log";
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : lines_of(log))
      if (line.find("Notes.txt - Could not launch the Velmo Drive Uploader application") != std::string::npos)
        return true;
    return false;
  }, long_patience));
  EXPECT_EQ(Xattr(cache + "/Projects/Notes.txt", "user.velmo.changed"), "1");
  StopDrive(true);
  EXPECT_FALSE(ServiceFile("Notes.txt"));

  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  ASSERT_TRUE(eventually([&] { return ServiceHolds("Notes.txt", content); }, long_patience));
  const auto item = ServiceFile("Notes.txt");
  EXPECT_TRUE(eventually([&] { return Xattr(mount + "/Notes.txt", "user.velmo.fileindex") == std::to_string(item->id); }));
  EXPECT_TRUE(eventually([&] { return Xattr(cache + "/Projects/Notes.txt", "user.velmo.changed").empty(); }));
  EXPECT_EQ(process_test::read_file(mount + "/Notes.txt"), content);
}

namespace {

// The uploads of Name the service logged (each starts with one doInitUpload naming it).
std::size_t CompletedUploads(testservice::TestService& Service, const std::string& Name) {
  std::size_t n = 0;
  for (const auto& entry : Service.log().entries_for("doInitUpload"))
    if (entry.format().find(Name) != std::string::npos) ++n;
  return n;
}

}  // namespace

// One save is one upload, a new version and one report, also for a large file: the
// drive's own bookkeeping on the copy sends nothing again. The copy loses its mark.
TEST_F(UploadHandoffProcess, OneSaveIsOneUpload) {
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"single.txt", "single\n"}, {"large.bin", std::string(64 << 20, 'L')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteThrough(mount + "/" + c.name, c.content));
    ASSERT_TRUE(eventually([&] { return ServiceHolds(c.name, c.content); }, long_patience));
    ASSERT_TRUE(eventually([&] { return Xattr(cache + "/Projects/" + c.name, "user.velmo.changed").empty(); },
                           long_patience));
    // A second upload would follow the report within moments.
    eventually([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(CompletedUploads(*svc, c.name), 1u);
  }
}

// Three quick saves: the mark clears once the last is up, so a change made on the
// server afterwards shows on the drive, and a restart uploads nothing.
TEST_F(UploadHandoffProcess, QuickSavesClearTheMarkAndARestartUploadsNothing) {
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  for (const char* content : {"one\n", "one two\n", "one two three\n"})
    ASSERT_TRUE(WriteThrough(mount + "/two.txt", content));
  ASSERT_TRUE(eventually([&] { return ServiceHolds("two.txt", "one two three\n"); }, long_patience));
  ASSERT_TRUE(eventually([&] { return Xattr(cache + "/Projects/two.txt", "user.velmo.changed").empty(); }, long_patience))
      << "the copy stays marked changed";
  const std::size_t uploads = CompletedUploads(*svc, "two.txt");
  EXPECT_LE(uploads, 3u);

  // A colleague's version on the server.
  const std::string colleague(70, 'c');
  const std::string source = process_test::test_root() + "/colleague.txt";
  std::ofstream(source) << colleague;
  ASSERT_TRUE(svc->files().replace_content_from(ServiceFile("two.txt")->id, source, {}));
  StopDrive(false);
  StartDrive();
  EXPECT_TRUE(eventually([&] { return process_test::read_file(mount + "/two.txt") == colleague; }, long_patience));
  eventually([] { return false; }, std::chrono::seconds(2));
  EXPECT_TRUE(ServiceHolds("two.txt", colleague));
  EXPECT_EQ(CompletedUploads(*svc, "two.txt"), uploads) << "a restart uploaded the old copy again";
}

// Saves followed at once by a rename and by a delete, as a user's script makes them: at
// rest the server holds what the drive shows, nothing under the old names, nothing deleted.
TEST_F(UploadHandoffProcess, ASaveFollowedAtOnceByARenameOrADeleteEndsAsTheUserLeftIt) {
  constexpr int rounds = 10;
  for (int i = 1; i <= rounds; ++i) {
    svc->files().create_file(alice, projects, "a" + std::to_string(i) + ".txt", "old a\n");
    svc->files().create_file(alice, projects, "d" + std::to_string(i) + ".txt", "old d\n");
  }
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  std::map<std::string, std::string> expected{{"Plan.md", "# Plan\n"}};
  for (int i = 1; i <= rounds; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(WriteThrough(mount + "/a" + n + ".txt", "new " + n + "\n"));
    ASSERT_EQ(::rename((mount + "/a" + n + ".txt").c_str(), (mount + "/b" + n + ".txt").c_str()), 0) << strerror(errno);
    ASSERT_TRUE(WriteThrough(mount + "/d" + n + ".txt", "gone " + n + "\n"));
    ASSERT_EQ(::unlink((mount + "/d" + n + ".txt").c_str()), 0) << strerror(errno);
    expected["b" + n + ".txt"] = "new " + n + "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto serverTree = [&] {
    std::map<std::string, std::string> tree;
    for (const auto& item : svc->files().children(alice, projects).value_or(std::vector<testservice::Item>{}))
      if (!item.folder) tree[item.name] = process_test::read_file(svc->files().content_path(item.id));
    return tree;
  };
  auto driveTree = [&] {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::directory_iterator(mount))
      tree[entry.path().filename().string()] = process_test::read_file(entry.path().string());
    return tree;
  };
  EXPECT_TRUE(eventually([&] { return serverTree() == expected; }, long_patience));
  // At rest it stays so: nothing comes back, nothing is uploaded under an old name.
  eventually([] { return false; }, std::chrono::seconds(3));
  EXPECT_EQ(serverTree(), expected);
  EXPECT_TRUE(eventually([&] { return driveTree() == expected; }, long_patience));
}

// A delete or a rename while the file's upload is on the wire waits for it, then acts on
// what it stored: the deleted file does not stay on the server, the renamed one is there
// once, under its new name, with the saved bytes.
TEST_F(UploadHandoffProcess, ADeleteOrRenameDuringTheUploadActsOnWhatItStored) {
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  struct Case {
    const char* name;
    bool rename;
  } cases[] = {{"deleted.txt", false}, {"renamed.txt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->faults().add("doCompleteUpload", {testservice::Fault::stall_until_released()});
    const std::size_t before = svc->log().entries_for("doCompleteUpload").size();
    ASSERT_TRUE(WriteThrough(mount + "/" + c.name, std::string("saved ") + c.name));
    ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doCompleteUpload").size() > before; }, long_patience));
    const std::string target = mount + "/moved-" + c.name;
    auto change = std::async(std::launch::async, [&] {
      return c.rename ? ::rename((mount + "/" + c.name).c_str(), target.c_str()) : ::unlink((mount + "/" + c.name).c_str());
    });
    EXPECT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the change did not wait for the upload on the wire";
    svc->release_stalls();
    EXPECT_EQ(change.get(), 0) << strerror(errno);
    if (c.rename) {
      EXPECT_TRUE(eventually([&] { return ServiceHolds(std::string("moved-") + c.name, std::string("saved ") + c.name); },
                             long_patience));
    }
    eventually([] { return false; }, std::chrono::seconds(2));
    EXPECT_FALSE(ServiceFile(c.name)) << "the old name stayed on the server";
  }
}

// An empty file is a file: made empty on the drive ("touch", an open and close), or a
// server file cut to nothing, the server ends holding it empty.
TEST_F(UploadHandoffProcess, EmptyFilesReachTheServer) {
  svc->files().create_file(alice, projects, "cut.txt", "about to be cut\n");
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  const int fd = ::open((mount + "/__init__.py").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(WriteThrough(mount + "/cut.txt", ""));
  EXPECT_TRUE(eventually([&] { return ServiceHolds("__init__.py", ""); }, long_patience));
  EXPECT_TRUE(eventually([&] { return ServiceHolds("cut.txt", ""); }, long_patience));
}

// A save the server has not got stays in sight after a restart, also while it cannot be
// handed over: the listing shows the changed copies the cache holds.
TEST_F(UploadHandoffProcess, AnUnsentSaveStaysVisibleAfterARestart) {
  StartDrive();  // no upload program beside it
  ASSERT_TRUE(WriteThrough(mount + "/Unsent.txt", "not on the server yet\n"));
  ASSERT_TRUE(eventually([&] { return Xattr(cache + "/Projects/Unsent.txt", "user.velmo.changed") == "1"; }));
  StopDrive(true);
  StartDrive();
  EXPECT_EQ(process_test::read_file(mount + "/Unsent.txt"), "not on the server yet\n");
  EXPECT_FALSE(ServiceFile("Unsent.txt"));
}

namespace {

// How often Text appears in the drive's notices (headless, they go to its log).
std::size_t DriveNotices(const std::string& Text) {
  const std::string log = process_test::read_file(LogsFolder() + "/Velmo.Drive.00.notify.log");
  std::size_t n = 0;
  for (std::size_t at = log.find(Text); at != std::string::npos; at = log.find(Text, at + 1)) ++n;
  return n;
}

}  // namespace

// Server files whose names the upload refuses (made on the server through other means:
// a newline, a control byte, bytes that are not UTF-8) take their edits on the drive as
// new versions of the same items, without a notice. Such a name is never made anew on
// the drive: nothing could upload it.
TEST_F(UploadHandoffProcess, AnEditOfAFileWithANameTheUploadRefusesReachesThatSameItem) {
  const std::string names[] = {"Two\nlines.txt", "Bell\x07.txt", "caf\xE9.txt"};
  std::map<std::string, std::int64_t> ids;
  for (const auto& name : names) ids[name] = svc->files().create_file(alice, projects, name, "server version\n");
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(eventually([&] { return fs::exists(mount + "/" + name); }, long_patience));
    ASSERT_TRUE(WriteThrough(mount + "/" + name, "edited on the drive\n")) << strerror(errno);
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(eventually([&] { return ServiceHolds(name, "edited on the drive\n"); }, long_patience));
    const auto item = ServiceFile(name);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, ids[name]);
    EXPECT_TRUE(eventually([&] { return Xattr(cache + "/Projects/" + name, "user.velmo.changed").empty(); },
                           long_patience));
  }
  EXPECT_EQ(svc->files().children(alice, projects)->size(), 1u + std::size(names)) << "a second item appeared";
  eventually([] { return false; }, std::chrono::seconds(2));
  EXPECT_EQ(DriveNotices("Upload of"), 0u);

  // A new file named so is refused at once.
  errno = 0;
  EXPECT_LT(::open((mount + "/New\nline.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(fs::exists(mount + "/New\nline.txt"));
}

// An edit that could not go up (refused) goes once the user renames the file on the
// drive: within seconds, under the new name, into the same item, with one notice for
// the failure.
TEST_F(UploadHandoffProcess, ARenameSendsTheWaitingEditOfAFileWhoseUploadFailed) {
  const struct {
    std::string name, clean;
  } cases[] = {{"Two\nlines.txt", "Clean.txt"}, {"caf\xE9.txt", "Cafe.txt"}};
  std::map<std::string, std::int64_t> ids;
  for (const auto& c : cases) ids[c.name] = svc->files().create_file(alice, projects, c.name, "server version\n");
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clean);
    const std::int64_t id = ids[c.name];
    ASSERT_TRUE(eventually([&] { return fs::exists(mount + "/" + c.name); }, long_patience));
    const auto refusal = testservice::Fault::api_error("error", "Invalid file name.");
    svc->faults().add("doInitUpload", {refusal, refusal, refusal, refusal});
    const std::size_t notices = DriveNotices("Upload of");
    const std::size_t inits = svc->log().entries_for("doInitUpload").size();
    ASSERT_TRUE(WriteThrough(mount + "/" + c.name, "the waiting edit\n"));
    ASSERT_TRUE(eventually([&] { return DriveNotices("Upload of") == notices + 1; }, long_patience))
        << process_test::read_file(LogsFolder() + "/Velmo.Drive.00.notify.log");
    EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), inits + 4);
    EXPECT_TRUE(ServiceHolds(c.name, "server version\n"));
    EXPECT_EQ(Xattr(cache + "/Projects/" + c.name, "user.velmo.changed"), "1");

    ASSERT_EQ(::rename((mount + "/" + c.name).c_str(), (mount + "/" + c.clean).c_str()), 0) << strerror(errno);
    EXPECT_TRUE(eventually([&] { return ServiceHolds(c.clean, "the waiting edit\n"); }, std::chrono::seconds(20)));
    const auto item = ServiceFile(c.clean);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, id);
    EXPECT_FALSE(ServiceFile(c.name));
    EXPECT_EQ(svc->files().children(alice, projects)->size(), 1u + std::size(cases)) << "a second item appeared";
    EXPECT_TRUE(eventually([&] { return Xattr(cache + "/Projects/" + c.clean, "user.velmo.changed").empty(); },
                           long_patience));
    eventually([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(DriveNotices("Upload of"), notices + 1);
    EXPECT_EQ(process_test::read_file(mount + "/" + c.clean), "the waiting edit\n");
  }
}

namespace {

// A file of Size bytes that differs from any other made with another Seed.
std::string Payload(std::size_t Size, char Seed) {
  std::string bytes(Size, '\0');
  for (std::size_t i = 0; i < Size; ++i) bytes[i] = static_cast<char>(Seed + (i * 7) % 61);
  return bytes;
}

// How long Change took, in milliseconds.
template <typename F>
long long TimedMs(F&& Change) {
  const auto started = std::chrono::steady_clock::now();
  Change();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

// On a slow uplink a rename during the upload of the file's new content returns at once:
// the upload is taken back and sent again under the new name. At rest the server holds the
// new content once, under the new name only.
TEST_F(UploadHandoffProcess, ARenameDuringASlowUploadReturnsAtOnceAndTheContentGoesUnderTheNewName) {
  constexpr std::size_t size = 8 << 20;
  svc->files().create_file(alice, projects, "big.bin", "the server's version\n");
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  ASSERT_TRUE(eventually([&] { return fs::exists(mount + "/big.bin"); }, long_patience));
  testservice::NetworkConditions slow;
  slow.rate_up = 100 * 1024;
  svc->set_conditions(slow);
  const std::size_t inits = svc->log().entries_for("doInitUpload").size();
  const std::string content = Payload(size, 'a');
  ASSERT_TRUE(WriteThrough(mount + "/big.bin", content));
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() > inits; }, long_patience));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // its bytes are on the way

  int result = -1;
  const long long took =
      TimedMs([&] { result = ::rename((mount + "/big.bin").c_str(), (mount + "/renamed.bin").c_str()); });
  EXPECT_EQ(result, 0) << strerror(errno);
  EXPECT_LT(took, 5000) << "the rename waited for the upload";
  svc->set_conditions({});

  auto serverNames = [&] {
    std::set<std::string> names;
    for (const auto& item : svc->files().children(alice, projects).value_or(std::vector<testservice::Item>{}))
      names.insert(item.name);
    return names;
  };
  const std::set<std::string> expected{"Plan.md", "renamed.bin"};
  EXPECT_TRUE(eventually([&] { return serverNames() == expected && ServiceHolds("renamed.bin", content); },
                         long_patience));
  eventually([] { return false; }, std::chrono::seconds(3));
  EXPECT_EQ(serverNames(), expected);
  EXPECT_TRUE(ServiceHolds("renamed.bin", content));
  EXPECT_FALSE(fs::exists(mount + "/big.bin"));
  EXPECT_TRUE(eventually([&] { return Xattr(cache + "/Projects/renamed.bin", "user.velmo.changed").empty(); },
                         long_patience));
}

// On a slow uplink a delete during the first upload of a new file returns at once and
// the upload goes no further; the upload program is killed right after, and a new small
// file saved at the same path is what the server keeps.
TEST_F(UploadHandoffProcess, ADeleteDuringASlowUploadReturnsAtOnceAndANewFileAtThatPathStays) {
  constexpr std::size_t size = 8 << 20;
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  testservice::NetworkConditions slow;
  slow.rate_up = 100 * 1024;
  svc->set_conditions(slow);
  const std::size_t inits = svc->log().entries_for("doInitUpload").size();
  ASSERT_TRUE(WriteThrough(mount + "/new.bin", Payload(size, 'b')));
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() > inits; }, long_patience));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  int result = -1;
  const long long took = TimedMs([&] { result = ::unlink((mount + "/new.bin").c_str()); });
  EXPECT_EQ(result, 0) << strerror(errno);
  EXPECT_LT(took, 5000) << "the delete waited for the upload";
  // Killed before any report of that upload could come.
  for (pid_t pid : platform::processes::list_by_name("Velmo.Drive.Uploader")) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).parent_path() == folder) ::kill(pid, SIGKILL);
  }
  svc->set_conditions({});

  const std::string small = "a new file at the same path here\n";
  ASSERT_TRUE(WriteThrough(mount + "/new.bin", small));
  EXPECT_TRUE(eventually([&] { return ServiceHolds("new.bin", small); }, long_patience));
  eventually([] { return false; }, std::chrono::seconds(5));
  EXPECT_TRUE(ServiceHolds("new.bin", small)) << "the new file went from the server";
  EXPECT_EQ(process_test::read_file(mount + "/new.bin"), small);
  EXPECT_EQ(svc->files().children(alice, projects)->size(), 2u);
}
