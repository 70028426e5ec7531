/*
 * Tests Registry, a store of keys and typed values in hive files, one per root key. Keys and
 * values are named by backslash paths that match without regard to case. Several tests fork
 * children through in_children, which starts all jobs together and collects their text reports.
 * This checks writes from separate processes, writes refused by file permissions, and reads from a
 * fresh process. The other tests cover types, the default value, deletion rules, status codes,
 * file modes, corrupt files, connections kept between objects, and read_together snapshots.
 */
#include "platform/folders.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::Registry;
using platform::RegistryStatus;
using platform::RegistryValueType;

namespace {

// Runs each job in a forked child; all start together once every child is ready. Each
// child's report (empty when all went well) is returned in order. The parent must not
// have a hive open when it forks.
std::vector<std::string> in_children(const std::vector<std::function<std::string()>>& jobs) {
  // Each child blocks reading one byte from go. The parent never writes: closing every write end
  // makes all those reads return end-of-file at once.
  int go[2];
  if (::pipe(go) != 0) return {"pipe failed"};
  std::vector<std::pair<pid_t, int>> kids;
  for (const auto& job : jobs) {
    int out[2];
    if (::pipe(out) != 0) return {"pipe failed"};
    pid_t pid = ::fork();
    // The child closes its copy of go's write end. Otherwise its own open copy would keep its read
    // from ever seeing end-of-file.
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      (void)::read(go[0], &c, 1);  // released when the parent closes its end
      std::string report = job();
      (void)::write(out[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(out[1]);
    kids.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::string> reports;
  // Each pipe is read to end-of-file before waitpid, so a child writing a long report is not left
  // blocked on a full pipe. Reports come back in job order.
  for (auto [pid, fd] : kids) {
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A crash or nonzero exit makes even an empty report non-empty, so the comparison with ""
    // fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " [child crashed]";
    reports.push_back(report);
  }
  return reports;
}

std::string file_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t file_mode(const std::string& path) {
  // If stat fails, st stays zeroed and the mode returned is 0.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask keeps only the permission bits and drops the file-type bits.
  return st.st_mode & 0777;
}

}  // namespace

TEST(Registry, TwoProcessesWritingOneKeyLoseNothing) {
  constexpr int kEach = 150;
  auto writer = [](const std::string& key, const std::string& tag) {
    return [key, tag]() -> std::string {
      std::string errors;
      for (int i = 0; i < kEach; ++i) {
        // Each iteration makes and opens a new object, so every write also goes through opening
        // the key again.
        Registry reg;  // a fresh object each time, as the suite's helpers do
        if (!reg.open_key(key, true)) errors += "open: " + reg.last_error() + "\n";
        std::string name = tag + std::to_string(i);
        if (!reg.write_string(name, "v" + name)) errors += "write: " + reg.last_error() + "\n";
        if (!reg.write_dword(name + "n", static_cast<std::uint32_t>(i)))
          errors += "dword: " + reg.last_error() + "\n";
      }
      return errors;
    };
  };
  // The two spell the key differently: both must land in one key.
  auto reports = in_children({writer("Software\\Tarvik\\Shared", "a"),
                              writer("SOFTWARE\\tarvik\\SHARED\\", "b")});
  // Neither child reported an open, write or dword failure.
  EXPECT_EQ(reports, (std::vector<std::string>{"", ""}));

  Registry reg;
  ASSERT_TRUE(reg.open_key_read_only("software\\tarvik\\shared"));
  // 2 writers × 150 names × 2 values (a string and a dword) = 600. A write lost between the
  // processes would show up here.
  EXPECT_EQ(reg.value_names().size(), 4u * kEach);
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = tag + std::to_string(i);
      EXPECT_EQ(reg.read_string(name), "v" + name);
      EXPECT_EQ(reg.read_dword(name + "n"), static_cast<std::uint32_t>(i));
    }
  }
  ASSERT_TRUE(reg.open_key_read_only("\\Software"));
  // There is one key under Software: the two spellings, which differ in case and a trailing
  // backslash, made the same key.
  EXPECT_EQ(reg.key_names().size(), 1u);
}

TEST(Registry, NamesMatchWithoutCaseAndKeepTheirFirstCase) {
  Registry reg;
  ASSERT_TRUE(reg.open_key("Software\\Tarvik\\Velmo Drive", true));
  ASSERT_TRUE(reg.write_string("CacheFolder", "one"));
  // A different case names the same value, so this overwrites it. value_names still shows the
  // first spelling, "CacheFolder".
  ASSERT_TRUE(reg.write_string("CACHEFOLDER", "two"));
  ASSERT_TRUE(reg.write_string("Ärger", "umlaut"));
  EXPECT_EQ(reg.read_string("cachefolder"), "two");
  // Case matching covers non-ASCII letters too: "äRGER" finds "Ärger".
  EXPECT_EQ(reg.read_string("äRGER"), "umlaut");
  EXPECT_EQ(reg.value_names(), (std::vector<std::string>{"CacheFolder", "Ärger"}));

  Registry other;
  ASSERT_TRUE(other.open_key("SOFTWARE\\TARVIK\\velmo drive", true));
  // current_path gives the case the key was created with, not the spelling used to open it.
  EXPECT_EQ(other.current_path(), "Software\\Tarvik\\Velmo Drive");
  EXPECT_TRUE(other.key_exists("\\software\\TARVIK"));
  ASSERT_TRUE(other.open_key("\\Software\\Tarvik", false));
  ASSERT_TRUE(other.open_key("velmo DRIVE\\Sub", true));  // relative to the open key
  EXPECT_EQ(other.current_path(), "Software\\Tarvik\\Velmo Drive\\Sub");
  ASSERT_TRUE(other.open_key("\\software\\tarvik", false));
  ASSERT_TRUE(other.open_key("Another", true));
  EXPECT_EQ(other.key_names(), (std::vector<std::string>{}));
  ASSERT_TRUE(other.open_key("\\Software\\Tarvik", false));
  // Another is listed before Velmo Drive although it was created after it.
  EXPECT_EQ(other.key_names(), (std::vector<std::string>{"Another", "Velmo Drive"}));
}

TEST(Registry, DwordAndStringAreDistinctTypes) {
  Registry reg;
  ASSERT_TRUE(reg.open_key("Software\\Tarvik", true));
  ASSERT_TRUE(reg.write_dword("PickerViewStyle", 3));
  // The whole unsigned 32-bit range is kept: 0xFFFFFFFF reads back unchanged.
  ASSERT_TRUE(reg.write_dword("Max", 0xFFFFFFFFu));
  ASSERT_TRUE(reg.write_string("Number", "3"));

  EXPECT_EQ(reg.read_dword("PickerViewStyle"), 3u);
  EXPECT_EQ(reg.read_dword("Max"), 0xFFFFFFFFu);
  EXPECT_EQ(reg.value_type("pickerviewstyle"), RegistryValueType::Dword);
  EXPECT_EQ(reg.value_type("Number"), RegistryValueType::String);

  // A read of the other type is not converted: it gives nullopt and WrongType, even for a string
  // like "3".
  EXPECT_EQ(reg.read_string("PickerViewStyle"), std::nullopt);
  EXPECT_EQ(reg.last_status(), RegistryStatus::WrongType);
  EXPECT_EQ(reg.read_dword("Number"), std::nullopt);
  EXPECT_EQ(reg.last_status(), RegistryStatus::WrongType);

  // A write of the other type replaces the value and its type.
  ASSERT_TRUE(reg.write_string("PickerViewStyle", "details"));
  EXPECT_EQ(reg.read_string("PickerViewStyle"), "details");
  EXPECT_EQ(reg.read_dword("PickerViewStyle"), std::nullopt);
}

TEST(Registry, DefaultValueAndMissingVersusEmpty) {
  Registry reg;
  ASSERT_TRUE(reg.open_key("Software\\Classes\\Velmo", true));
  EXPECT_EQ(reg.read_string(""), std::nullopt);
  EXPECT_EQ(reg.last_status(), RegistryStatus::NotFound);
  EXPECT_FALSE(reg.value_exists("URL Protocol"));

  ASSERT_TRUE(reg.write_string("", "URL:Velmo Protocol"));
  ASSERT_TRUE(reg.write_string("URL Protocol", ""));
  EXPECT_EQ(reg.read_string(""), "URL:Velmo Protocol");
  EXPECT_EQ(reg.read_string("URL Protocol"), "");
  EXPECT_EQ(reg.last_status(), RegistryStatus::Ok);
  EXPECT_TRUE(reg.value_exists("url protocol"));
  EXPECT_EQ(reg.value_names(), (std::vector<std::string>{"", "URL Protocol"}));

  // Six bytes, including a NUL, CR LF and 0xff, round-trip exactly. Strings are kept by length,
  // not cut at the NUL.
  const std::string binary("a\0b\r\n\xff", 6);
  ASSERT_TRUE(reg.write_string("Raw", binary));
  EXPECT_EQ(reg.read_string("raw"), binary);

  ASSERT_TRUE(reg.delete_value(""));
  EXPECT_FALSE(reg.value_exists(""));
  // A second delete of the same value fails with NotFound.
  EXPECT_FALSE(reg.delete_value(""));
  EXPECT_EQ(reg.last_status(), RegistryStatus::NotFound);
  EXPECT_EQ(reg.read_string("URL Protocol"), "");
}

TEST(Registry, DeletingAKeyWithSubkeysIsRefused) {
  Registry reg;
  // Opening with create makes the missing keys Velmo and shell along the way.
  ASSERT_TRUE(reg.open_key("Software\\Classes\\Velmo\\shell\\open", true));
  ASSERT_TRUE(reg.open_key("\\Software\\Classes\\Velmo", false));
  ASSERT_TRUE(reg.write_string("", "keep"));
  reg.close_key();

  // Velmo still has shell, and shell still has open, so both deletes are refused.
  EXPECT_FALSE(reg.delete_key("Software\\Classes\\Velmo"));
  EXPECT_EQ(reg.last_status(), RegistryStatus::HasSubkeys);
  EXPECT_FALSE(reg.delete_key("Software\\Classes\\Velmo\\shell"));
  EXPECT_TRUE(reg.key_exists("Software\\Classes\\Velmo\\shell\\open"));

  // A trailing backslash and a different case are accepted when deleting.
  EXPECT_TRUE(reg.delete_key("Software\\Classes\\Velmo\\shell\\open\\"));
  EXPECT_TRUE(reg.delete_key("software\\classes\\velmo\\SHELL"));
  EXPECT_FALSE(reg.delete_key("Software\\Classes\\Velmo\\shell"));
  EXPECT_EQ(reg.last_status(), RegistryStatus::NotFound);
  ASSERT_TRUE(reg.open_key_read_only("Software\\Classes\\Velmo"));
  EXPECT_EQ(reg.read_string(""), "keep");
  reg.close_key();

  EXPECT_TRUE(reg.delete_key("Software\\Classes\\Velmo"));
  EXPECT_FALSE(reg.key_exists("Software\\Classes\\Velmo"));
  // Recreated, the key starts empty: its values went with it.
  ASSERT_TRUE(reg.open_key("Software\\Classes\\Velmo", true));
  EXPECT_FALSE(reg.value_exists(""));

  // The root itself cannot be deleted and is reported as BadName.
  EXPECT_FALSE(reg.delete_key("\\"));
  EXPECT_EQ(reg.last_status(), RegistryStatus::BadName);
}

TEST(Registry, OpenFailedIsDistinctFromWriteFailed) {
  Registry reg;
  // Opening a missing key without create gives OpenFailed.
  EXPECT_FALSE(reg.open_key("Software\\Missing", false));
  EXPECT_EQ(reg.last_status(), RegistryStatus::OpenFailed);
  // The empty part between the two backslashes makes the path a BadName.
  EXPECT_FALSE(reg.open_key("Software\\\\Tarvik", true));
  EXPECT_EQ(reg.last_status(), RegistryStatus::BadName);
  // The failed opens left no key open, so the write reports NoKeyOpen, not WriteFailed.
  EXPECT_FALSE(reg.write_string("x", "y"));
  EXPECT_EQ(reg.last_status(), RegistryStatus::NoKeyOpen);

  ASSERT_TRUE(reg.open_key("Software\\Tarvik", true));
  // Reopening read-only replaces the writable key opened before, so the write is refused.
  ASSERT_TRUE(reg.open_key_read_only("\\Software\\Tarvik"));
  EXPECT_FALSE(reg.write_string("x", "y"));
  EXPECT_EQ(reg.last_status(), RegistryStatus::WriteFailed);

  // Another object deletes the key that this one has open: later writes fail, they do
  // not silently recreate it.
  ASSERT_TRUE(reg.open_key("\\Software\\Tarvik", false));
  Registry other;
  ASSERT_TRUE(other.delete_key("Software\\Tarvik"));
  EXPECT_FALSE(reg.write_dword("x", 1));
  EXPECT_EQ(reg.last_status(), RegistryStatus::WriteFailed);
  EXPECT_FALSE(reg.key_exists("\\Software\\Tarvik"));
}

TEST(Registry, HiveFilesAndModes) {
  Registry user(Registry::CurrentUser);
  ASSERT_TRUE(user.open_key("Software\\Tarvik", true));
  ASSERT_TRUE(user.write_string("a", "b"));
  Registry machine(Registry::LocalMachine);
  ASSERT_TRUE(machine.open_key("Software\\Tarvik", true));
  ASSERT_TRUE(machine.write_string("a", "machine"));

  EXPECT_EQ(Registry::hive_file(Registry::CurrentUser), platform::folders::settings_dir() + "/hkcu.db");
  EXPECT_EQ(Registry::hive_file(Registry::LocalMachine), platform::folders::machine_dir() + "/hklm.db");
  // The user hive is private (0600), while the machine hive can be read by others (0644).
  EXPECT_EQ(file_mode(Registry::hive_file(Registry::CurrentUser)), 0600u);
  EXPECT_EQ(file_mode(Registry::hive_file(Registry::LocalMachine)), 0644u);
  EXPECT_EQ(user.read_string("A"), "b");  // the hives are separate
  // Changing the root key closes the open key.
  user.set_root_key(Registry::LocalMachine);
  EXPECT_FALSE(user.has_key());
  ASSERT_TRUE(user.open_key_read_only("Software\\Tarvik"));
  EXPECT_EQ(user.read_string("a"), "machine");
}

TEST(Registry, CorruptHiveFailsAndIsLeftAlone) {
  const std::string file = Registry::hive_file(Registry::CurrentUser);
  const std::string junk(4096, 'x');
  // 4096 'x' bytes replace the user hive before any object opens it.
  std::ofstream(file, std::ios::binary) << junk;

  Registry reg;
  EXPECT_FALSE(reg.open_key("Software\\Tarvik", true));
  EXPECT_EQ(reg.last_status(), RegistryStatus::OpenFailed);
  EXPECT_FALSE(reg.last_error().empty());
  EXPECT_FALSE(reg.key_exists("Software"));
  // The failed open left the file byte for byte as it was.
  EXPECT_EQ(file_content(file), junk);
}

// The machine hive lives in a folder that the user may read but not write.
TEST(Registry, MachineHiveWriteByUserWhoMayNotWriteFails) {
  const std::string dir = platform::folders::machine_dir();
  {
    Registry admin(Registry::LocalMachine);
    ASSERT_TRUE(admin.open_key("Software\\Classes\\Velmo", true));
    ASSERT_TRUE(admin.write_string("", "URL:Velmo Protocol"));
  }
  // Permission bits do not stop root, so a root run has the child switch to uid and gid 65534
  // instead. A non-root run makes the folder and the file read-only.
  const bool root = ::geteuid() == 0;
  ::chmod(dir.c_str(), root ? 0755 : 0555);
  if (!root) ::chmod(Registry::hive_file(Registry::LocalMachine).c_str(), 0444);

  auto reports = in_children({[root]() -> std::string {
    // Supplementary groups are dropped first, since setgroups is no longer allowed once setuid has
    // given up root.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      return "could not become nobody";
    std::string errors;
    auto expect = [&errors](bool good, const char* what) {
      if (!good) errors += std::string(what) + "\n";
    };
    Registry reg(Registry::LocalMachine);
    expect(reg.key_exists("Software\\Classes\\Velmo"), "key visible");
    expect(reg.open_key_read_only("Software\\Classes\\Velmo"), "open read-only");
    expect(reg.read_string("") == "URL:Velmo Protocol", "default value readable");
    // Opening an existing key for writing still succeeds; only the changes below fail.
    expect(reg.open_key("\\Software\\Classes\\Velmo", true), "open existing key for writing");
    expect(!reg.write_string("", "changed"), "write refused");
    expect(reg.last_status() == RegistryStatus::WriteFailed, "write reports WriteFailed");
    expect(!reg.last_error().empty(), "write failure has a text");
    expect(!reg.write_dword("LoadBehavior", 3), "dword write refused");
    expect(!reg.delete_value(""), "delete value refused");
    expect(reg.last_status() == RegistryStatus::WriteFailed, "delete value reports WriteFailed");
    // Creating a new key fails as OpenFailed, unlike the writes and deletes, which give
    // WriteFailed.
    expect(!reg.open_key("\\Software\\New", true), "new key refused");
    expect(reg.last_status() == RegistryStatus::OpenFailed, "new key reports OpenFailed");
    expect(!reg.delete_key("\\Software\\Classes\\Velmo"), "delete key refused");
    expect(reg.last_status() == RegistryStatus::WriteFailed, "delete key reports WriteFailed");
    return errors;
  }});
  ::chmod(dir.c_str(), 0700);
  ::chmod(Registry::hive_file(Registry::LocalMachine).c_str(), 0644);
  EXPECT_EQ(reports, std::vector<std::string>{""});

  Registry check(Registry::LocalMachine);
  ASSERT_TRUE(check.open_key_read_only("Software\\Classes\\Velmo"));
  EXPECT_EQ(check.read_string(""), "URL:Velmo Protocol");
  // The refused key was not created in the hive.
  EXPECT_FALSE(check.key_exists("\\Software\\New"));
}

// Connections are kept for the next Registry object: one kept for a hive file that was
// deleted and made again must not answer for the new file.
TEST(Registry, AHiveMadeAnewIsReadFromTheNewFileNotAKeptConnection) {
  const std::string file = Registry::hive_file(Registry::CurrentUser);
  {
    Registry reg;
    ASSERT_TRUE(reg.open_key("Software\\Tarvik", true));
    ASSERT_TRUE(reg.write_string("Where", "old"));
  }
  {
    // Like the object that wrote above, this one is destroyed at the end of its block.
    Registry reg;  // takes the kept connection
    ASSERT_TRUE(reg.open_key_read_only("Software\\Tarvik"));
    EXPECT_EQ(reg.read_string("Where"), "old");
  }
  // The hive file is removed together with its -wal and -shm side files.
  for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(file + side);
  {
    Registry reg;
    ASSERT_TRUE(reg.open_key("Software\\Tarvik", true));
    ASSERT_TRUE(reg.write_string("Where", "new"));
  }
  Registry reg;
  ASSERT_TRUE(reg.open_key_read_only("Software\\Tarvik"));
  EXPECT_EQ(reg.read_string("Where"), "new");
  // The new value is in the file at the hive's path: a child process, which takes none of
  // its parent's connections, reads it there.
  const auto reports = in_children({[] {
    Registry child;
    if (!child.open_key_read_only("Software\\Tarvik")) return std::string("no key in the file");
    // The child creates its own Registry object after the fork.
    return child.read_string("Where") == "new" ? std::string() : std::string("not the new value");
  }});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "");

  // Deleted and not made again: nothing is read.
  for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(file + side);
  Registry gone;
  // With the files gone, the read-only open finds no key.
  EXPECT_FALSE(gone.open_key_read_only("Software\\Tarvik"));
}

// Values read together come from one state of the hive; a write after them still goes
// through, and the next reader sees it.
TEST(Registry, ValuesReadTogetherAndAWriteAfterThem) {
  {
    Registry reg;
    ASSERT_TRUE(reg.open_key("Software\\Tarvik", true));
    ASSERT_TRUE(reg.write_string("a", "1"));
    ASSERT_TRUE(reg.write_dword("b", 2));
  }
  Registry reader;
  ASSERT_TRUE(reader.open_key("Software\\Tarvik", false));
  // The reads from here on see one state of the hive until the next write.
  reader.read_together();
  EXPECT_EQ(reader.read_string("a"), "1");
  EXPECT_EQ(reader.read_dword("b"), 2u);
  {
    // Another object writes meanwhile (a reader in one transaction does not block it).
    Registry writer;
    ASSERT_TRUE(writer.open_key("Software\\Tarvik", true));
    ASSERT_TRUE(writer.write_string("a", "3"));
  }
  // The value written by the other object is not seen yet: the reader still sees the earlier
  // state.
  EXPECT_EQ(reader.read_string("a"), "1");  // the same state as the reads before
  ASSERT_TRUE(reader.write_string("c", "4"));
  EXPECT_EQ(reader.read_string("a"), "3");  // the write ended the shared state
  Registry after;
  ASSERT_TRUE(after.open_key_read_only("Software\\Tarvik"));
  EXPECT_EQ(after.read_string("c"), "4");
}
