// The edit handler's file rules, command line, versions and server comparison.
#include "client/qxutils.h"
#include "edit/edit_account.h"
#include "edit/edit_files.h"
#include "edit/edit_registration.h"
#include "edit/edit_startup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder under the root named by VELMO_TEST_ROOT, created with any missing
// parents, so tests never see each other's files.
std::string test_dir(const std::string& name) {
  const std::string dir = std::string(std::getenv("VELMO_TEST_ROOT")) + "/" + name;
  fs::create_directories(dir);
  return dir;
}

// Missing parent folders are created first, and binary mode writes the text byte for byte.
void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// "tmp.odt" and "laccdb.txt" pass while "a.TMP" and "db.LACCDB" fail, so the rules look at the
// extension, ignoring its case, and not at the same letters elsewhere in the name.
TEST(EditFiles, UploadableNames) {
  for (const char* name : {"report.docx", "a", "notes.TXT", "x~y.odt", "tmp.odt", "laccdb.txt"})
    EXPECT_TRUE(IsUploadableName(name)) << name;
  for (const char* name : {"", "Thumbs.db", ".DS_Store", "~$report.docx", "~lock", ".~lock.a.odt#",
                           "backup~", "a.TMP", "x.crdownload", "x.opdownload", "x.dropbox",
                           "x.dropbox.attr", "db.LACCDB"})
    EXPECT_FALSE(IsUploadableName(name)) << name;
}

TEST(EditFiles, EditableFilesNeedAnExtensionAndNoTemporaryAttribute) {
  const std::string dir = test_dir("editable");
  write_file(dir + "/report.docx", "x");
  write_file(dir + "/README", "x");
  write_file(dir + "/~$report.docx", "x");
  EXPECT_TRUE(IsEditableFile(dir + "/report.docx"));
  // A name with no extension is not editable even when the file exists.
  EXPECT_FALSE(IsEditableFile(dir + "/README"));
  EXPECT_FALSE(IsEditableFile(dir + "/~$report.docx"));
  EXPECT_FALSE(IsEditableFile(dir + "/missing.docx"));
  EXPECT_FALSE(IsEditableFile(dir));
}

TEST(EditFiles, AFileIsLockedWhileAWriterHoldsItOrAnOfficeLockFileSitsBesideIt) {
  const std::string dir = test_dir("locked");
  const std::string file = dir + "/report.odt";
  write_file(file, "x");
  EXPECT_FALSE(IsFileLocked(file));

  // Only an open handle that can write counts: the reader opened here leaves the file free.
  const int reader = ::open(file.c_str(), O_RDONLY);
  EXPECT_FALSE(IsFileLocked(file)) << "a reader does not lock";
  const int writer = ::open(file.c_str(), O_WRONLY);
  EXPECT_TRUE(IsFileLocked(file));
  ::close(writer);
  ::close(reader);
  EXPECT_FALSE(IsFileLocked(file));

  // Each lock name is created alone and removed before the next. The third one is "~$" followed by
  // the document's name without its first two characters ("re"), which also counts.
  for (const std::string lock : {".~lock.report.odt#", "~$report.odt", "~$port.odt"}) {
    write_file(dir + "/" + lock, "x");
    EXPECT_TRUE(IsFileLocked(file)) << lock;
    fs::remove(dir + "/" + lock);
  }
  EXPECT_FALSE(IsFileLocked(file));
}

// Another program that keeps the document open to write it (an editor holding it
// read-write between saves) has it in use; one that only reads it has not.
TEST(EditFiles, AnotherProcessHoldingTheFileOpenToWriteHasItInUse) {
  const std::string file = test_dir("held") + "/held.txt";
  write_file(file, "content");
  const struct {
    const char* mode;
    int flags;
    bool locked;
  } cases[] = {
      {"read only", O_RDONLY, false},
      {"write only", O_WRONLY, true},
      {"read and write", O_RDWR, true},
      {"append", O_WRONLY | O_APPEND, true},
  };
  // Each open mode gets a fresh child process, so the file is held by another process and not by
  // the test's own handles.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child opens the file, then reports through the pipe: 'y' if the open worked, 'n' if not.
    // It then waits in pause() with the handle open until it is killed.
    if (holder == 0) {
      const int fd = ::open(file.c_str(), c.flags);
      const char byte = fd >= 0 ? 'y' : 'n';
      [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The read blocks until the child has reported, so the check below never runs before the file
    // is held.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(IsFileLocked(file), c.locked);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_FALSE(IsFileLocked(file)) << "free again once the holder is gone";
  }
}

TEST(EditFiles, SnapshotNamesCarryTheTimeBeforeTheExtension) {
  TDateTime t = 0;
  ASSERT_TRUE(TryEncodeDateTime(2024, 3, 7, 14, 5, 9, 0, t));
  // The time goes in as yymmddhhmmss, so 2024-03-07 14:05:09 becomes 240307140509. It lands before
  // the last extension only: "archive.tar.gz" keeps ".tar" in the stem.
  EXPECT_EQ(SnapshotFileName("/w/Docs/report.docx", t), "/w/Docs/report_240307140509.docx");
  EXPECT_EQ(SnapshotFileName("/w/Docs/archive.tar.gz", t), "/w/Docs/archive.tar_240307140509.gz");
  EXPECT_EQ(SnapshotFileName("/w/Docs/README", t), "/w/Docs/README_240307140509");
  // A dot in a folder name is not an extension: with none in the file name, the time is added at
  // the end.
  EXPECT_EQ(SnapshotFileName("/w/v1.2/README", t), "/w/v1.2/README_240307140509");
}

TEST(EditFiles, CloudPathsStayInsideTheWorkingFolder) {
  const std::string root = "/home/u/.cache/tarvik/tmp/Velmo Edit";
  EXPECT_EQ(LocalPathForCloudPath(root, "/Docs/report.docx"), root + "/Docs/report.docx");
  // A leading slash is optional; both forms resolve under the root.
  EXPECT_EQ(LocalPathForCloudPath(root, "report.docx"), root + "/report.docx");
  EXPECT_EQ(LocalPathForCloudPath(root, "/A b/c d/e f.txt"), root + "/A b/c d/e f.txt");
  // Empty, root-only, "." or ".." parts, doubled slashes, backslash steps, control characters and
  // a trailing slash are all refused with nullopt rather than mapped.
  for (const char* hostile : {"", "/", "/../../.bashrc", "/Docs/../../x", "/Docs/./x", "/Docs//x",
                              "/Docs/a\\..\\..\\x", "/Docs/x\n", "/Docs/", ".."})
    EXPECT_EQ(LocalPathForCloudPath(root, hostile), std::nullopt) << hostile;
  // The reverse mapping gives the path without a leading slash, and an empty string for a file
  // outside the root.
  EXPECT_EQ(CloudPathForLocalPath(root, root + "/Docs/report.docx"), "Docs/report.docx");
  EXPECT_EQ(CloudPathForLocalPath(root, "/elsewhere/report.docx"), "");
}

TEST(EditFiles, TimesOfAFile) {
  const std::string file = test_dir("times") + "/a.txt";
  write_file(file, "x");
  ASSERT_TRUE(SetLastWriteUnixSeconds(file, 1700000000));
  EXPECT_EQ(LastWriteUnixSeconds(file), 1700000000);
  const auto times = ReadFileTimes(file);
  ASSERT_TRUE(times);
  // The nanosecond reading is the whole-second write time times 10^9, with no fraction left over.
  EXPECT_EQ(times->LastWriteNs, 1700000000LL * 1000000000LL);
  // Creation time is only compared where the file system reports one.
  if (times->HasCreation) {
    EXPECT_NE(times->CreationNs, times->LastWriteNs);
  }
  EXPECT_FALSE(ReadFileTimes(file + ".missing"));
}

TEST(EditStartup, Switches) {
  struct Case {
    std::vector<std::string> args;
    bool install, uninstall, silent;
    std::string link;
  };
  // Switches match whole words, with "/" or "-" and in any case. A word without a prefix, a longer
  // word such as "/installer", or a switch inside a link argument stays the link.
  const Case cases[] = {
      {{"/install"}, true, false, false, ""},
      {{"-INSTALL"}, true, false, false, ""},
      {{"/InStAlL"}, true, false, false, ""},
      {{"/installer"}, false, false, false, "/installer"},
      {{"install"}, false, false, false, "install"},
      {{"-uninstall", "/silent"}, false, true, true, ""},
      {{"velmo:https://h/a/1", "/silent"}, false, false, true, "velmo:https://h/a/1"},
      // A switch written inside a link is part of the link.
      {{"velmo:https://h/a/1 /uninstall"}, false, false, false, "velmo:https://h/a/1 /uninstall"},
      {{}, false, false, false, ""},
  };
  for (const Case& c : cases) {
    const TEditCommandLine l = ParseEditCommandLine(c.args);
    EXPECT_EQ(l.Install, c.install);
    EXPECT_EQ(l.Uninstall, c.uninstall);
    EXPECT_EQ(l.Silent, c.silent);
    EXPECT_EQ(l.Link, c.link);
  }
}

TEST(EditStartup, VersionsAreComparedNumberByNumber) {
  // The parts are compared as numbers, so 10 beats 9, and a missing part counts as 0, so "1.2"
  // equals "1.2.0". A part that is not a number ranks below 0, as "1.x" < "1.0" shows.
  EXPECT_EQ(CompareVersions("1.10", "1.9"), 1);
  EXPECT_EQ(CompareVersions("1.2", "1.2.0"), 0);
  EXPECT_EQ(CompareVersions("1.2.3", "1.3"), -1);
  EXPECT_EQ(CompareVersions("", "0.0.1"), -1);
  EXPECT_EQ(CompareVersions("1.x", "1.0"), -1);
  EXPECT_EQ(CompareVersions("", ""), 0);
}

TEST(EditStartup, TheInstalledCopyIsRefreshedOnlyByANewerVersion) {
  const std::string dir = test_dir("refresh");
  const std::string own = dir + "/download/Velmo.Edit-new";
  // The version mark is the text after "VelmoEditVersion=" up to the next \x01, so it can be found
  // inside any binary; the length 24 covers the marker text and ends before the version.
  write_file(own, std::string("binary\x01VelmoEditVersion=", 24) + OwnVersion() + "\x01 rest");
  EXPECT_EQ(ExecutableVersion(own), OwnVersion());

  TEditStartupValues v;
  v.OwnFile = own;
  v.InstalledFolder = dir + "/installed/";
  v.InstalledFile = v.InstalledFolder + "Velmo.Edit";

  // Missing: copied, and runnable.
  ASSERT_TRUE(RefreshInstalledCopy(v));
  EXPECT_EQ(ExecutableVersion(v.InstalledFile), OwnVersion());
  // A copied file must keep some permission bits set, so the installed copy can be run.
  EXPECT_TRUE(fs::status(v.InstalledFile).permissions() != fs::perms::none);

  // A newer installed copy stays, even when its file is older.
  write_file(v.InstalledFile, std::string("\x01VelmoEditVersion=999.0\x01", 24));
  // The installed file is made a day older than the program's own file; the version still wins.
  fs::last_write_time(v.InstalledFile, fs::last_write_time(own) - std::chrono::hours(24));
  ASSERT_TRUE(RefreshInstalledCopy(v));
  EXPECT_EQ(ExecutableVersion(v.InstalledFile), "999.0");

  // An older one is replaced, even when its file is newer.
  write_file(v.InstalledFile, std::string("\x01VelmoEditVersion=0.1\x01", 22));
  // Here the installed file is newer by a day, yet its lower version gets it replaced.
  fs::last_write_time(v.InstalledFile, fs::last_write_time(own) + std::chrono::hours(24));
  ASSERT_TRUE(RefreshInstalledCopy(v));
  EXPECT_EQ(ExecutableVersion(v.InstalledFile), OwnVersion());

  // A file without a mark counts as the oldest.
  write_file(v.InstalledFile, "no mark here");
  ASSERT_TRUE(RefreshInstalledCopy(v));
  EXPECT_EQ(ExecutableVersion(v.InstalledFile), OwnVersion());
}

// A home folder reached through a symbolic link: the installed copy named by its linked
// path is still the running file, so the program does not start itself over and over.
TEST(EditStartup, TheInstalledCopyIsRecognisedThroughASymbolicLink) {
  const std::string real = test_dir("real-home") + "/apps/";
  write_file(real + "Velmo.Edit", "binary");
  const std::string linked = test_dir("linked") + "/home";
  fs::remove(linked);
  // parent_path of ".../apps/" drops the trailing slash, so the link points at the apps folder
  // itself.
  fs::create_directory_symlink(fs::path(real).parent_path(), linked);
  // The stored install path goes through the link, while ReadStartupValues gets the real path. The
  // two must still count as the same file.
  RegWriteString(platform::Registry::CurrentUser, kEditAppPathsKey, "", linked + "/Velmo.Edit");
  const TEditStartupValues v = ReadStartupValues(real + "Velmo.Edit");
  EXPECT_EQ(v.InstalledFile, linked + "/Velmo.Edit");
  EXPECT_TRUE(v.IsInstalledCopy);
  // Another file is still another copy.
  write_file(real + "Velmo.Edit-setup", "binary");
  // A different file in the same real folder is not taken for the installed copy.
  EXPECT_FALSE(ReadStartupValues(real + "Velmo.Edit-setup").IsInstalledCopy);
}

TEST(EditAccount, SameServer) {
  // Host case, a trailing slash, an "/api" suffix, https's default port 443 and a missing scheme
  // (read as https) do not make a different server.
  EXPECT_TRUE(SameServer("https://Host.example/tarvik", "https://host.example/tarvik/"));
  EXPECT_TRUE(SameServer("https://host.example:443/tarvik", "https://host.example/tarvik/api"));
  EXPECT_TRUE(SameServer("host.example", "https://host.example"));
  // A different scheme, a different port, a different path, or a host that only begins with the
  // same name each make another server.
  EXPECT_FALSE(SameServer("https://host.example/tarvik", "http://host.example/tarvik"));
  EXPECT_FALSE(SameServer("https://host.example/tarvik", "https://host.example:8443/tarvik"));
  EXPECT_FALSE(SameServer("https://host.example/tarvik", "https://host.example/other"));
  EXPECT_FALSE(SameServer("https://host.example", "https://host.example.evil"));
}

}  // namespace
