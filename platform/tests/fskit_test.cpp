// The kit on real FUSE mounts, driven by real system calls and real processes.
#include "platform/fskit.h"

#include "fskit_test_util.h"
#include "memory_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

using namespace fskit_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_all(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  return !out.fail();
}

std::set<std::string> list(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (auto* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

std::map<std::string, ino_t> list_inodes(const std::string& dir) {
  std::map<std::string, ino_t> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) out[e->d_name] = e->d_ino;
  closedir(d);
  return out;
}

std::string xattr(const std::string& path, const char* name) {
  char value[64] = {};
  ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "errno " + std::to_string(errno) : std::string(value, static_cast<size_t>(n));
}

// FUSE sends a release after close() has returned: wait for its effect (polled).
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool contains(const std::vector<std::string>& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

class FsKit : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::getenv("VELMO_TEST_ROOT");
    folder_ = root_ + "/Velmo Drives/S";
    provider_.kit = &kit_;
    watch_test_mounts();
  }
  void TearDown() override {
    kit_.unmount();
    EXPECT_FALSE(find_mount(folder_)) << "left mounted";
  }
  void mount(fskit::MountOptions options = {}) {
    options.mount_folder = folder_;
    if (options.fs_name.empty()) options.fs_name = "S:;Velmo;anna-S";
    kit_.mount(options);
  }
  std::string at(const std::string& relative) const { return folder_ + "/" + relative; }
  // Counts into asked the provider's get_file_info calls for paths under prefix.
  void count_info_asks(const std::string& prefix, std::atomic<int>& asked) {
    provider_.before_info = [&asked, prefix](const std::string& path) {
      if (path.rfind(prefix, 0) == 0) ++asked;
    };
  }

  std::string root_, folder_;
  MemoryProvider provider_;
  fskit::FileSystem kit_{provider_};
};

TEST_F(FsKit, MountCarriesNamesAndRefusesASecondMountThere) {
  mount();
  EXPECT_TRUE(kit_.is_mounted());
  MountEntry entry;
  ASSERT_TRUE(find_mount(folder_, &entry));
  EXPECT_EQ(entry.type, "fuse.VelmoFS");
  EXPECT_EQ(entry.source, "S:;Velmo;anna-S");

  MemoryProvider other;
  fskit::FileSystem second(other);
  fskit::MountOptions options;
  options.mount_folder = folder_;
  try {
    second.mount(options);
    FAIL() << "mounted twice at one folder";
  } catch (const fskit::Error& e) {
    EXPECT_EQ(e.code(), fskit::kErrorAlreadyExists);
  }

  kit_.unmount();
  EXPECT_FALSE(kit_.is_mounted());
  EXPECT_FALSE(find_mount(folder_));
  EXPECT_FALSE(fs::exists(folder_)) << "the folder the kit made stays behind";
}

TEST_F(FsKit, ShellOperationsThroughSystemCalls) {
  provider_.add_folder("\\docs", 10);
  provider_.add_file("\\docs\\a.txt", "alpha", 11);
  provider_.add_file("\\b.txt", "bravo");
  mount();

  EXPECT_EQ(list(folder_), (std::set<std::string>{"b.txt", "docs"}));
  EXPECT_EQ(list(at("docs")), (std::set<std::string>{"a.txt"}));
  struct stat st {};
  ASSERT_EQ(stat(at("docs/a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  ASSERT_EQ(stat(at("docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_blksize, 128 * 1024) << "readdir's buffer, and so the size of a listing's pages";
  EXPECT_EQ(stat(at("missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(read_all(at("docs/a.txt")), "alpha");  // cat

  fs::copy_file(at("docs/a.txt"), root_ + "/out.txt");  // cp out
  EXPECT_EQ(read_all(root_ + "/out.txt"), "alpha");
  std::string payload(300000, 'c');
  ASSERT_TRUE(write_all(root_ + "/in.txt", payload));
  fs::copy_file(root_ + "/in.txt", at("docs/c.txt"));  // cp in
  EXPECT_EQ(provider_.content("\\docs\\c.txt"), payload);
  EXPECT_EQ(read_all(at("docs/c.txt")), payload);
  ASSERT_TRUE(write_all(at("b.txt"), "x"));  // overwrite: O_TRUNC
  EXPECT_EQ(provider_.content("\\b.txt"), "x");

  ASSERT_EQ(rename(at("docs/c.txt").c_str(), at("c2.txt").c_str()), 0);  // mv
  EXPECT_TRUE(provider_.exists("\\c2.txt"));
  EXPECT_FALSE(provider_.exists("\\docs\\c.txt"));
  EXPECT_EQ(read_all(at("c2.txt")), payload);

  ASSERT_EQ(unlink(at("c2.txt").c_str()), 0);  // rm
  EXPECT_FALSE(provider_.exists("\\c2.txt"));
  EXPECT_EQ(stat(at("c2.txt").c_str(), &st), -1);

  ASSERT_EQ(mkdir(at("new").c_str(), 0755), 0);
  EXPECT_TRUE(provider_.exists("\\new"));
  EXPECT_EQ(mkdir(at("new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(rmdir(at("docs").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(rmdir(at("new").c_str()), 0);
  EXPECT_FALSE(provider_.exists("\\new"));

  // Other programs see the same, and their closes carry their names.
  EXPECT_EQ(run({"/bin/ls", "-l", folder_}), 0);
  EXPECT_EQ(run({"/bin/cp", at("docs/a.txt"), root_ + "/out2.txt"}), 0);
  EXPECT_EQ(read_all(root_ + "/out2.txt"), "alpha");
  auto events = provider_.events();
  EXPECT_TRUE(contains(events, "open \\docs\\a.txt by platform_fskit_test"));
  EXPECT_TRUE(contains(events, "open \\docs\\a.txt by cp"));
  EXPECT_TRUE(eventually([&] { return contains(provider_.events(), "close \\docs\\a.txt by cp"); }));
}

TEST_F(FsKit, FileIndexIsTheInodeAndAnXattr) {
  provider_.add_file("\\report.docx", "x", 123456);
  provider_.add_file("\\local.txt", "y", 0);
  mount();

  struct stat st {};
  ASSERT_EQ(stat(at("report.docx").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 123456u);
  EXPECT_EQ(xattr(at("report.docx"), "user.velmo.fileindex"), "123456");
  EXPECT_EQ(xattr(at("report.docx"), "user.velmo.attributes"), std::to_string(fskit::kAttributeArchive));

  struct stat local {};
  ASSERT_EQ(stat(at("local.txt").c_str(), &local), 0);
  EXPECT_GE(local.st_ino, 1ull << 62) << "a local-only item gets a number from the high range";
  EXPECT_EQ(xattr(at("local.txt"), "user.velmo.fileindex"), "0");

  // glibc hides entries with inode 0: both must be listed, with the numbers stat gives.
  auto inodes = list_inodes(folder_);
  ASSERT_TRUE(inodes.count("report.docx") && inodes.count("local.txt"));
  EXPECT_EQ(inodes["report.docx"], 123456u);
  EXPECT_EQ(inodes["local.txt"], local.st_ino);

  // Readable by name, never listed: a copy of the file (cp -a) must not carry them.
  char names[256] = {};
  EXPECT_EQ(listxattr(at("local.txt").c_str(), names, sizeof names), 0);
  EXPECT_EQ(listxattr(at("report.docx").c_str(), nullptr, 0), 0);
  EXPECT_EQ(xattr(at("local.txt"), "user.other"), "errno " + std::to_string(ENODATA));
  // Labels and ACLs are not supported at all (so ls -l stops asking after one file).
  EXPECT_EQ(xattr(at("local.txt"), "security.selinux"), "errno " + std::to_string(ENOTSUP));
  EXPECT_EQ(xattr(at("local.txt"), "system.posix_acl_access"), "errno " + std::to_string(ENOTSUP));
  EXPECT_EQ(setxattr(at("local.txt").c_str(), "user.velmo.fileindex", "9", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
}

// The volume's label and serial number are attributes of the root folder alone.
TEST_F(FsKit, TheRootCarriesTheVolumeLabelAndSerial) {
  provider_.add_file("\\a.txt", "x", 5);
  fskit::MountOptions options;
  options.volume_label = "Velmo Documents";
  options.volume_serial = 0x19760406;
  mount(options);

  EXPECT_EQ(xattr(folder_, "user.velmo.volumelabel"), "Velmo Documents");
  EXPECT_EQ(xattr(folder_, "user.velmo.volumeserial"), "19760406");
  char names[256] = {};
  EXPECT_EQ(listxattr(folder_.c_str(), names, sizeof names), 0);
  EXPECT_EQ(xattr(at("a.txt"), "user.velmo.volumelabel"), "errno " + std::to_string(ENODATA));
}

TEST_F(FsKit, ReadOnlyFileRefusesWrites) {
  provider_.add_file("\\locked.xlsx", "content", 77, fskit::kAttributeReadOnly);
  provider_.add_folder("\\shared", 78, fskit::kAttributeReadOnly);
  mount();
  auto path = at("locked.xlsx");

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(stat(at("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);

  // We run as root, so these refusals are the kit's own, not the kernel's mode check.
  for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC, O_WRONLY | O_APPEND}) {
    EXPECT_EQ(open(path.c_str(), flags), -1) << flags;
    EXPECT_EQ(errno, EACCES) << flags;
  }
  EXPECT_EQ(truncate(path.c_str(), 0), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(access(path.c_str(), W_OK), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(unlink(path.c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(provider_.content("\\locked.xlsx"), "content");
  EXPECT_EQ(read_all(path), "content");
}

// A rename that rename(2) refuses for what the two paths hold is refused before the
// provider begins the change: nothing of the item is stopped or held for it.
TEST_F(FsKit, ARefusedRenameBeginsNoChangeAtTheProvider) {
  provider_.add_folder("\\from", 20);
  provider_.add_file("\\from\\a.txt", "a", 21);
  provider_.add_folder("\\full", 22);
  provider_.add_file("\\full\\b.txt", "b", 23);
  provider_.add_file("\\draft.txt", "draft", 24);
  provider_.add_file("\\locked.txt", "locked", 25, fskit::kAttributeReadOnly);
  mount();
  struct TCase {
    const char* From;
    const char* To;
    int Error;
  };
  const TCase cases[] = {
      {"from", "full", ENOTEMPTY},        // a folder onto a folder that holds items
      {"draft.txt", "locked.txt", EACCES},  // a file onto a read-only file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.From);
    provider_.clear_events();
    errno = 0;
    EXPECT_EQ(rename(at(c.From).c_str(), at(c.To).c_str()), -1);
    EXPECT_EQ(errno, c.Error);
    for (const auto& event : provider_.events()) EXPECT_NE(event.rfind("change-begins ", 0), 0u) << event;
    EXPECT_TRUE(provider_.exists(std::string("\\") + c.From));
  }
  // A rename that goes through begins its change.
  provider_.clear_events();
  ASSERT_EQ(rename(at("draft.txt").c_str(), at("final.txt").c_str()), 0);
  EXPECT_TRUE(contains(provider_.events(), "change-begins \\draft.txt -> \\final.txt by platform_fskit_test"));
}

TEST_F(FsKit, TheKernelMayHoldAFilesContentOnlyOnceAReadOrWriteWentThrough) {
  provider_.add_file("\\read.txt", "read me", 81);
  provider_.add_file("\\written.txt", "", 82);
  provider_.add_file("\\looked.txt", "only looked at", 83);
  fskit::MountOptions options;
  options.file_cache = true;
  mount(options);

  struct stat st {};
  for (const char* name : {"read.txt", "written.txt", "looked.txt"}) ASSERT_EQ(stat(at(name).c_str(), &st), 0) << name;
  const int opened = open(at("looked.txt").c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  EXPECT_EQ(read_all(at("read.txt")), "read me");
  {
    std::ofstream out(at("written.txt"));
    out << "new";
  }
  EXPECT_TRUE(kit_.kernel_may_hold_content("\\read.txt"));
  EXPECT_TRUE(kit_.kernel_may_hold_content("\\written.txt"));
  EXPECT_FALSE(kit_.kernel_may_hold_content("\\looked.txt")) << "looked up and opened, never read";
  EXPECT_FALSE(kit_.kernel_may_hold_content("\\missing.txt"));
  char byte;
  EXPECT_EQ(::read(opened, &byte, 1), 1);
  EXPECT_TRUE(kit_.kernel_may_hold_content("\\looked.txt"));
  ::close(opened);
}

// A handle that only writes goes past the kernel's page cache; readers that hold pages
// of the file, through a descriptor or a mapping, see what it wrote.
TEST_F(FsKit, WritesOfAWriteOnlyHandleReachReadersThatHoldTheFilesPages) {
  provider_.add_file("\\cached.txt", "0123456789", 84);
  fskit::MountOptions options;
  options.file_cache = true;
  mount(options);
  const std::string path = at("cached.txt");

  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char buffer[16] = {};
  ASSERT_EQ(pread(reader, buffer, sizeof buffer, 0), 10);
  void* mapped = mmap(nullptr, 10, PROT_READ, MAP_SHARED, reader, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_EQ(std::string(static_cast<const char*>(mapped), 10), "0123456789");

  struct Case {
    int flags;
    off_t at;
    const char* bytes;
    const char* after;
  };
  for (const Case& c : {Case{O_WRONLY, 4, "AB", "0123AB6789"}, Case{O_WRONLY | O_APPEND, 0, "xy", "0123AB6789xy"},
                        Case{O_RDWR, 0, "Z", "Z123AB6789xy"}}) {
    const int writer = open(path.c_str(), c.flags);
    ASSERT_GE(writer, 0) << c.flags;
    const ssize_t length = static_cast<ssize_t>(std::strlen(c.bytes));
    if (c.flags & O_APPEND)
      ASSERT_EQ(write(writer, c.bytes, length), length);
    else
      ASSERT_EQ(pwrite(writer, c.bytes, length, c.at), length);
    ASSERT_EQ(close(writer), 0);
    const std::string after = c.after;
    std::string seen(after.size() + 4, '\0');
    seen.resize(std::max<ssize_t>(0, pread(reader, seen.data(), seen.size(), 0)));
    EXPECT_EQ(seen, after) << c.flags;
    EXPECT_EQ(std::string(static_cast<const char*>(mapped), 10), after.substr(0, 10)) << c.flags;
    EXPECT_EQ(provider_.content("\\cached.txt"), after) << c.flags;
  }
  munmap(mapped, 10);
  close(reader);
}

TEST_F(FsKit, TwentyFourParallelReaders) {
  constexpr int kReaders = 24;
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  provider_.add_file("\\big.bin", data, 5);

  // The first read of every reader waits until all of them are inside a handler at
  // once (or the deadline passes): a serialised kit cannot get there.
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0, inside = 0, most_inside = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  provider_.before_read = [&](const std::string&) {
    std::unique_lock lock(mutex);
    bool gate = arrived < kReaders;
    ++arrived;
    ++inside;
    most_inside = std::max(most_inside, inside);
    if (!deadline) deadline = std::chrono::steady_clock::now() + 10s;
    if (gate) all_in.notify_all();
    if (gate) all_in.wait_until(lock, *deadline, [&] { return most_inside >= kReaders; });
    --inside;
  };
  mount();

  std::atomic<int> correct{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      if (read_all(at("big.bin")) == data) ++correct;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(correct, kReaders);
  EXPECT_EQ(most_inside, kReaders);
}

TEST_F(FsKit, OneContextSharedByEveryHandleAndEveryOpenAndCloseReported) {
  provider_.add_file("\\a.txt", "abc", 1);
  mount();
  int first = open(at("a.txt").c_str(), O_RDONLY);
  int second = open(at("a.txt").c_str(), O_RDWR);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(provider_.live_contexts, 1);
  close(first);
  EXPECT_EQ(provider_.live_contexts, 1) << "freed while a handle is open";
  close(second);
  EXPECT_TRUE(eventually([&] { return provider_.live_contexts == 0; }));
  auto events = provider_.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("open \\a.txt"); }), 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("open-again \\a.txt"); }), 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("close \\a.txt"); }), 2);

  // Without every open and close: only the first open and the last close.
  kit_.unmount();
  provider_.clear_events();
  fskit::MountOptions options;
  options.call_all_open_close = false;
  mount(options);
  first = open(at("a.txt").c_str(), O_RDONLY);
  second = open(at("a.txt").c_str(), O_RDONLY);
  close(first);
  close(second);
  EXPECT_TRUE(eventually([&] { return provider_.live_contexts == 0; }));
  events = provider_.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("open"); }), 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("close \\a.txt"); }), 1);
  EXPECT_EQ(provider_.live_contexts, 0);
}

TEST_F(FsKit, NotificationsFromInsideHandlersDoNotDeadlock) {
  provider_.add_folder("\\dir", 3);
  provider_.add_file("\\dir\\grow.txt", "12345", 4);
  // Every look-up and rename notifies about the very items the kernel has locked.
  auto notify_all = [this](const std::string& path) {
    for (auto action : {fskit::ChangeAction::Added, fskit::ChangeAction::Removed, fskit::ChangeAction::Modified,
                        fskit::ChangeAction::MetaDataModified, fskit::ChangeAction::RenamedOldName,
                        fskit::ChangeAction::RenamedNewName}) {
      kit_.notify_directory_change(path, action);
      kit_.notify_directory_change("\\dir", action);
    }
  };
  provider_.before_info = notify_all;
  provider_.before_rename = notify_all;
  fskit::MountOptions options;
  options.metadata_cache = true;  // so that there are kernel entries to invalidate
  mount(options);

  auto work = std::async(std::launch::async, [this] {
    bool ok = mkdir(at("dir/sub").c_str(), 0755) == 0;
    ok = write_all(at("dir/new.txt"), "n") && ok;
    ok = list(at("dir")).size() == 3 && ok;
    ok = rename(at("dir/new.txt").c_str(), at("dir/renamed.txt").c_str()) == 0 && ok;
    ok = unlink(at("dir/renamed.txt").c_str()) == 0 && ok;
    ok = rmdir(at("dir/sub").c_str()) == 0 && ok;
    return ok;
  });
  ASSERT_EQ(work.wait_for(30s), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(work.get());
  auto flushed = std::async(std::launch::async, [this] { return kit_.flush_notifications(); });
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready) << "notifier stuck";
  EXPECT_TRUE(flushed.get());

  // A delivered change really reaches the kernel's attribute cache.
  provider_.before_info = nullptr;
  provider_.before_rename = nullptr;
  struct stat st {};
  ASSERT_EQ(stat(at("dir/grow.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  provider_.set_size("\\dir\\grow.txt", 7);
  kit_.notify_directory_change("\\dir\\grow.txt", fskit::ChangeAction::MetaDataModified);
  ASSERT_TRUE(kit_.flush_notifications());
  ASSERT_EQ(stat(at("dir/grow.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
}

TEST_F(FsKit, UnmountWhileAReaderHoldsAFileWaitsAndFreesNothingEarly) {
  std::string data(64 * 1024, 'q');
  provider_.add_file("\\held.bin", data, 9);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> reads{0};
  std::atomic<int> contexts_seen{-1};
  provider_.before_read = [&](const std::string&) {
    if (++reads != 2) return;
    entered.set_value();
    released.wait();
    contexts_seen = provider_.live_contexts.load();
  };
  mount();

  int fd = open(at("held.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[4096];
  ASSERT_EQ(pread(fd, buffer, sizeof buffer, 0), 4096);
  ssize_t second_read = -2;
  std::thread reader([&] { second_read = pread(fd, buffer, sizeof buffer, 4096); });
  entered.get_future().wait();

  auto unmounting = std::async(std::launch::async, [this] { kit_.unmount(); });
  EXPECT_EQ(unmounting.wait_for(300ms), std::future_status::timeout) << "unmount did not wait for the handler";
  EXPECT_EQ(provider_.live_contexts, 1);
  EXPECT_FALSE(find_mount(folder_)) << "a busy mount is detached at once";

  release.set_value();
  ASSERT_EQ(unmounting.wait_for(30s), std::future_status::ready);
  reader.join();
  EXPECT_EQ(second_read, 4096) << "the handler in flight still answered";
  EXPECT_EQ(contexts_seen, 1) << "the open file's context was freed under its handler";
  EXPECT_EQ(provider_.live_contexts, 0) << "the open left at unmount was not closed";
  auto events = provider_.events();
  EXPECT_TRUE(contains(events, "close \\held.bin by "));
  EXPECT_FALSE(kit_.is_mounted());

  // The file that stayed open no longer reaches anyone; closing it reports the lost
  // connection but does not wait for it.
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), -1);
  close(fd);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(FsKit, DeniedProcessesAndTheirChildrenGetEacces) {
  provider_.add_file("\\a.txt", "a", 1);
  mount();
  const std::string probe = FSKIT_PROBE;

  EXPECT_EQ(run({probe, "stat", at("a.txt")}), 0);
  EXPECT_EQ(run({probe, "read", at("a.txt")}), 0);
  auto events = provider_.events();
  EXPECT_TRUE(contains(events, "open \\a.txt by fskit_probe"));
  EXPECT_TRUE(eventually([&] { return contains(provider_.events(), "close \\a.txt by fskit_probe"); }))
      << "the name recorded at flush";
  EXPECT_EQ(run({probe, "spawn", "/bin/cat", at("a.txt")}), 0);

  kit_.add_denied_process("FSKIT_PROBE");  // names compare without case
  EXPECT_EQ(run({probe, "stat", at("a.txt")}), EACCES);
  EXPECT_EQ(run({probe, "read", at("a.txt")}), EACCES);
  EXPECT_EQ(run({probe, "list", folder_}), EACCES);
  EXPECT_EQ(run({probe, "create", at("n.txt")}), EACCES);
  EXPECT_FALSE(provider_.exists("\\n.txt"));
  EXPECT_NE(run({probe, "spawn", "/bin/cat", at("a.txt")}), 0) << "a child of a denied program";
  EXPECT_EQ(read_all(at("a.txt")), "a") << "others keep their access";
}

// A probe that keeps running and makes requests on demand ("fskit_probe serve").
class ServedProbe {
 public:
  explicit ServedProbe(const std::string& program) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      execl(program.c_str(), program.c_str(), "serve", nullptr);
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = fdopen(from[0], "r");
    ready_ = line() == "ready";
  }
  ~ServedProbe() {
    if (in_ >= 0) close(in_);
    if (out_) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ServedProbe(const ServedProbe&) = delete;
  ServedProbe& operator=(const ServedProbe&) = delete;

  bool ready() const { return ready_; }
  // One request; its result, or -1 when the probe did not answer.
  int ask(const std::vector<std::string>& words) {
    send(words);
    auto answer = line();
    return answer.empty() ? -1 : std::stoi(answer);
  }
  // Runs program (a probe that serves) in the same process.
  bool exec(const std::string& program) {
    send({"exec", program, "serve"});
    return line() == "ready";
  }

 private:
  void send(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : "\t") + w;
    text += '\n';
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "probe gone";
  }
  std::string line() {
    char buffer[64];
    if (!out_ || !fgets(buffer, sizeof buffer, out_)) return {};
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
};

// The probe under another executable name.
std::string copy_of_probe(const std::string& folder, const std::string& name) {
  auto path = folder + "/" + name;
  fs::copy_file(FSKIT_PROBE, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  return path;
}

TEST_F(FsKit, KeptVerdictsFollowTheProcessItsChildrenAndTheDeniedList) {
  provider_.add_file("\\a.txt", "a", 1);
  mount();
  const std::string probe = FSKIT_PROBE;
  const std::string denied = copy_of_probe(root_, "denied_probe");
  kit_.add_denied_process("Denied_Probe");

  ServedProbe refused(denied);
  ASSERT_TRUE(refused.ready());
  EXPECT_EQ(refused.ask({"stat", at("a.txt")}), EACCES);
  EXPECT_EQ(refused.ask({"stat", at("a.txt")}), EACCES) << "the kept verdict";
  EXPECT_EQ(refused.ask({"spawn", probe, "stat", at("a.txt")}), EACCES) << "a child after its parent's verdict was kept";
  EXPECT_EQ(refused.ask({"spawn", probe, "spawn", probe, "read", at("a.txt")}), EACCES) << "a grandchild";
  EXPECT_EQ(refused.ask({"spawn", probe, "list", folder_}), EACCES);

  // A process allowed before runs a denied program: same pid and start time, judged again.
  ServedProbe allowed(probe);
  ASSERT_TRUE(allowed.ready());
  EXPECT_EQ(allowed.ask({"stat", at("a.txt")}), 0);
  EXPECT_EQ(allowed.ask({"list", folder_}), 0);
  ASSERT_TRUE(allowed.exec(denied));
  EXPECT_EQ(allowed.ask({"stat", at("a.txt")}), EACCES) << "the same process after exec";
  EXPECT_EQ(allowed.ask({"list", folder_}), EACCES);

  // A verdict kept before the list changed does not outlive the change.
  ServedProbe later(probe);
  ASSERT_TRUE(later.ready());
  EXPECT_EQ(later.ask({"read", at("a.txt")}), 0);
  kit_.add_denied_process("fskit_probe");
  EXPECT_EQ(later.ask({"read", at("a.txt")}), EACCES);
  EXPECT_EQ(later.ask({"create", at("n.txt")}), EACCES);
  EXPECT_FALSE(provider_.exists("\\n.txt"));
  EXPECT_EQ(read_all(at("a.txt")), "a") << "others keep their access";
}

// A pid that was free a moment ago (the pid space is used in a cycle, so it stays free
// for a while).
pid_t free_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(FsKit, AReusedPidIsJudgedAfresh) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing a child's pid needs root";
  provider_.add_file("\\a.txt", "a", 1);
  mount();
  const std::string probe = FSKIT_PROBE;
  const std::string denied = copy_of_probe(root_, "denied_probe");
  kit_.add_denied_process("denied_probe");

  // The same program at the same pid, once below an allowed parent and once below a
  // denied one. Start times count in clock ticks of 10 ms: each start waits for a new tick.
  const std::pair<std::string, int> runs[] = {{probe, 0}, {denied, EACCES}, {probe, 0}};
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto pid = std::to_string(free_pid());
    bool taken = false;
    for (const auto& [parent, expected] : runs) {
      std::this_thread::sleep_for(30ms);
      int result = run({parent, "spawn-at", pid, probe, "stat", at("a.txt")});
      if (result == 105) GTEST_SKIP() << "pids cannot be chosen here";
      if (result == 104) {
        taken = true;  // another process took the pid meanwhile: try another one
        break;
      }
      EXPECT_EQ(result, expected) << "pid " << pid << " below " << parent;
    }
    if (!taken) return;
  }
  FAIL() << "no pid could be used twice";
}

TEST_F(FsKit, HandlerErrorsReachApplicationsAsErrno) {
  provider_.add_file("\\a", "x", 1);
  mount();
  struct Case {
    std::function<void()> fail;
    int expected;
  };
  const Case cases[] = {
      {[] { throw fskit::Error(2); }, ENOENT},
      {[] { throw fskit::Error(5); }, EACCES},
      {[] { throw fskit::Error(32); }, EBUSY},
      {[] { throw fskit::Error(183); }, EEXIST},
      {[] { throw fskit::Error(145); }, ENOTEMPTY},
      {[] { throw fskit::Error(21); }, EIO},
      {[] { throw std::runtime_error("no code"); }, EIO},  // 1359
  };
  for (const auto& c : cases) {
    provider_.before_rename = [&](const std::string&) { c.fail(); };
    errno = 0;
    EXPECT_EQ(rename(at("a").c_str(), at("b").c_str()), -1);
    EXPECT_EQ(errno, c.expected);
  }
  EXPECT_TRUE(provider_.exists("\\a"));
}

TEST_F(FsKit, NamesWithABackslashAreRefused) {
  provider_.add_folder("\\a", 1);
  provider_.add_file("\\a\\b", "x", 2);
  mount();
  struct stat st {};
  EXPECT_EQ(stat(at("a\\b").c_str(), &st), -1) << "must not alias \\a\\b";
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open(at("x\\y").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mkdir(at("d\\e").c_str(), 0755), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rename(at("a/b").c_str(), at("c\\d").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(provider_.exists("\\a\\b"));
  EXPECT_EQ(list(folder_), (std::set<std::string>{"a"}));
}

// A line break or another control byte in a name: the service cannot hold it, so it is
// refused when created or given by a rename, as a backslash is.
TEST_F(FsKit, NamesWithAControlByteCannotBeCreated) {
  provider_.add_file("\\a.txt", "x", 1);
  mount();
  for (const std::string name : {"line\nbreak.txt", "tab\there", "bell\a", "del\x7f", "esc\x1b[0m"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(open(at(name).c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mkdir(at(name).c_str(), 0755), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mknod(at(name).c_str(), S_IFREG | 0644, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(rename(at("a.txt").c_str(), at(name).c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(list(folder_), (std::set<std::string>{"a.txt"}));
  // Printable names beyond ASCII are names like any other.
  const int fd = open(at("r\xc3\xa9sum\xc3\xa9.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

// Modes and owners are not kept, and there are no links: a request for what the item
// shows succeeds (the group's and others' bits may be narrowed: nobody else reaches the
// mount), any other fails with EPERM and changes nothing, instead of succeeding and being
// dropped.
TEST_F(FsKit, ModesOwnersAndLinksThatCannotBeKeptAreRefused) {
  provider_.add_file("\\a.txt", "x", 1);
  provider_.add_file("\\ro.txt", "y", 2, fskit::kAttributeReadOnly);
  provider_.add_folder("\\d", 3);
  mount();
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const uid_t other_uid = uid + 1000;
  const gid_t other_gid = gid + 1000;
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;  // 0: succeeds
  };
  const std::vector<Case> cases = {
      {"chmod 644 of a file shown 644", [&] { return chmod(at("a.txt").c_str(), 0644); }, 0},
      {"chmod +x", [&] { return chmod(at("a.txt").c_str(), 0755); }, EPERM},
      {"chmod u+x", [&] { return chmod(at("a.txt").c_str(), 0744); }, EPERM},
      {"chmod 600 (mkstemp, rsync)", [&] { return chmod(at("a.txt").c_str(), 0600); }, 0},
      {"chmod 640", [&] { return chmod(at("a.txt").c_str(), 0640); }, 0},
      {"chmod 700", [&] { return chmod(at("a.txt").c_str(), 0700); }, EPERM},
      {"chmod 664", [&] { return chmod(at("a.txt").c_str(), 0664); }, EPERM},
      {"chmod 646", [&] { return chmod(at("a.txt").c_str(), 0646); }, EPERM},
      {"chmod 244", [&] { return chmod(at("a.txt").c_str(), 0244); }, EPERM},
      {"chmod a-w", [&] { return chmod(at("a.txt").c_str(), 0444); }, EPERM},
      {"chmod setuid", [&] { return chmod(at("a.txt").c_str(), 04644); }, EPERM},
      {"chmod 444 of a read-only file", [&] { return chmod(at("ro.txt").c_str(), 0444); }, 0},
      {"chmod u+w of a read-only file", [&] { return chmod(at("ro.txt").c_str(), 0644); }, EPERM},
      {"chmod 755 of a folder", [&] { return chmod(at("d").c_str(), 0755); }, 0},
      {"chmod 700 of a folder (mkdtemp)", [&] { return chmod(at("d").c_str(), 0700); }, 0},
      {"chmod 775 of a folder", [&] { return chmod(at("d").c_str(), 0775); }, EPERM},
      {"chmod 655 of a folder", [&] { return chmod(at("d").c_str(), 0655); }, EPERM},
      {"chmod sticky folder", [&] { return chmod(at("d").c_str(), 01755); }, EPERM},
      {"chown to the owner shown", [&] { return chown(at("a.txt").c_str(), uid, gid); }, 0},
      {"chown to another user", [&] { return chown(at("a.txt").c_str(), other_uid, static_cast<gid_t>(-1)); }, EPERM},
      {"chgrp to another group", [&] { return chown(at("a.txt").c_str(), static_cast<uid_t>(-1), other_gid); }, EPERM},
      {"chown of a folder", [&] { return chown(at("d").c_str(), other_uid, gid); }, EPERM},
      {"symlink", [&] { return symlink("a.txt", at("link").c_str()); }, EPERM},
      {"hard link", [&] { return link(at("a.txt").c_str(), at("hard").c_str()); }, EPERM},
      {"mkfifo", [&] { return mkfifo(at("fifo").c_str(), 0644); }, EPERM},
  };
  auto modes = [&] {
    std::vector<std::string> out;
    for (const char* name : {"a.txt", "ro.txt", "d"}) {
      struct stat st {};
      stat(at(name).c_str(), &st);
      out.push_back(std::to_string(st.st_mode) + "/" + std::to_string(st.st_uid) + "/" + std::to_string(st.st_gid));
    }
    return out;
  };
  const auto before = modes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    const int result = c.call();
    if (c.error == 0) {
      EXPECT_EQ(result, 0) << strerror(errno);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, c.error) << strerror(errno);
    }
    EXPECT_EQ(modes(), before);
  }
  EXPECT_EQ(list(folder_), (std::set<std::string>{"a.txt", "d", "ro.txt"}));
  // The file's open handle refuses as its name does.
  const int fd = open(at("a.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fchmod(fd, 0755), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(fchmod(fd, 0644), 0);
  close(fd);
}

}  // namespace

// Serves "\local.bin" from a local file through read_file_fd; its in-memory copy holds
// other bytes, so a read answered by read_file instead shows in the content.
class LocalFileProvider : public MemoryProvider {
 public:
  int fd = -1;
  int64_t size = 0;
  std::atomic<int> fd_reads{0};

  std::optional<fskit::FdRange> read_file_fd(const std::string& path, const fskit::Context&, int64_t position,
                                             size_t count) override {
    if (path != "\\local.bin") return std::nullopt;
    ++fd_reads;
    int64_t left = std::max<int64_t>(0, size - position);
    return fskit::FdRange{fd, position, static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(count)))};
  }
};

TEST_F(FsKit, NamesThatCannotExistHereAreNotListed) {
  const std::string longest(255, 'm'), too_long(256, 'n');
  for (const auto& name : {std::string("ok.txt"), longest, too_long, std::string("x/y"), std::string(".."),
                           std::string("tab\tname")})
    provider_.add_file("\\" + name, "x");
  mount();
  EXPECT_EQ(list(folder_), (std::set<std::string>{"ok.txt", longest, "tab\tname"}));
}

// Editors save by renaming a new file over the old one; other programs delete a file and
// make it again. A handle opened before either keeps reaching the file it was opened on,
// never the new file of the same name; so does its close.
TEST_F(FsKit, AHandleKeepsReachingItsOwnFileAfterTheNameWentToAnother) {
  struct Case {
    const char* what;
    std::function<bool()> replace;
  };
  const Case cases[] = {
      {"renamed over",
       [this] { return write_all(at("doc.tmp"), "new text") && rename(at("doc.tmp").c_str(), at("doc.txt").c_str()) == 0; }},
      {"deleted and made again",
       [this] { return unlink(at("doc.txt").c_str()) == 0 && write_all(at("doc.txt"), "new text"); }},
  };
  mount();
  for (bool served : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (served ? ", served from its context" : ", not served"));
      provider_.serve_detached = served;
      provider_.add_file("\\doc.txt", "old text");
      int fd = open(at("doc.txt").c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(c.replace());
      ASSERT_EQ(provider_.content("\\doc.txt"), "new text");

      char buffer[64] = {};
      if (served) {
        EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 8);
        EXPECT_EQ(std::string(buffer, 8), "old text");
        EXPECT_EQ(pwrite(fd, "OLD", 3, 0), 3);
        EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 8);
        EXPECT_EQ(std::string(buffer, 8), "OLD text");
        EXPECT_EQ(ftruncate(fd, 3), 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 3);
        EXPECT_EQ(st.st_nlink, 0u);
      } else {
        EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), -1);
        EXPECT_EQ(errno, ESTALE);
        EXPECT_EQ(pwrite(fd, "OLD", 3, 0), -1);
        EXPECT_EQ(errno, ESTALE);
      }
      close(fd);
      const std::string close_event = served ? "close-detached \\doc.txt" : "close \\doc.txt";
      EXPECT_TRUE(eventually([&] {
        auto events = provider_.events();
        return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.starts_with(close_event); });
      })) << "the close of the old file is reported with its own context";
      EXPECT_TRUE(eventually([&] { return provider_.live_contexts == 0; }));
      EXPECT_EQ(provider_.content("\\doc.txt"), "new text") << "the new file was touched";
      EXPECT_EQ(read_all(at("doc.txt")), "new text");
      ASSERT_EQ(unlink(at("doc.txt").c_str()), 0);
      provider_.clear_events();
    }
  }
}

TEST_F(FsKit, ReadsAnsweredFromAProvidersLocalFile) {
  // Not a multiple of a page or of a request, so the last reply is a short one.
  std::string data(3 * (1 << 20) + 1234, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 11);
  const std::string local = root_ + "/local.bin";
  ASSERT_TRUE(write_all(local, data));

  LocalFileProvider provider;
  const int readable = ::open(local.c_str(), O_RDONLY);
  ASSERT_GE(readable, 0);
  provider.fd = readable;
  provider.size = static_cast<int64_t>(data.size());
  provider.add_file("\\local.bin", std::string(data.size(), 'm'), 7);
  provider.add_file("\\memory.txt", "from memory", 8);
  fskit::FileSystem kit(provider);
  fskit::MountOptions options;
  options.mount_folder = folder_;
  kit.mount(options);

  EXPECT_EQ(read_all(at("local.bin")), data);
  EXPECT_EQ(read_all(at("memory.txt")), "from memory") << "a provider without a file for it is asked read_file";
  EXPECT_GT(provider.fd_reads, 0);

  // Large aligned reads, and reads that start anywhere and cross the end; reads up to
  // 64 KiB are copied through a buffer, larger ones spliced.
  int fd = ::open(at("local.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, 1 << 20)), &std::free);
  std::string whole;
  for (ssize_t n; (n = ::read(fd, buffer.get(), 1 << 20)) > 0;) whole.append(buffer.get(), static_cast<size_t>(n));
  EXPECT_TRUE(whole == data) << "1 MiB reads give other bytes";
  const int64_t size = provider.size;
  struct Case {
    int64_t offset;
    size_t count;
    ssize_t expected;
  };
  for (const Case& c : {Case{4095, 70000, 70000}, Case{size - 1000, 5000, 1000}, Case{size, 10, 0}, Case{size + 7, 10, 0},
                        Case{1 << 20, 1 << 20, 1 << 20}, Case{0, 65536, 65536}, Case{1, 65537, 65537},
                        Case{size - 100, 65536, 100}, Case{size - 100, 65537, 100}}) {
    ssize_t n = ::pread(fd, buffer.get(), c.count, c.offset);
    EXPECT_EQ(n, c.expected) << "at " << c.offset;
    if (n > 0) {
      EXPECT_TRUE(std::equal(buffer.get(), buffer.get() + n, data.begin() + c.offset)) << "at " << c.offset;
    }
  }
  ::close(fd);

  // A local file that cannot be read fails that read, not the mount.
  int unreadable = ::open(local.c_str(), O_WRONLY);
  ASSERT_GE(unreadable, 0);
  provider.fd = unreadable;
  fd = ::open(at("local.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_LT(::pread(fd, buffer.get(), 1 << 16, 0), 0);
  ::close(fd);
  EXPECT_EQ(read_all(at("memory.txt")), "from memory");

  kit.unmount();
  ::close(unreadable);
  ::close(readable);
}

// Standard output of a program (no shell).
std::string output_of(std::vector<std::string> args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

TEST_F(FsKit, ListingsCarryWhatALookUpGivesOnlyWhileTheKernelMayKeepIt) {
  provider_.add_folder("\\docs", 20);
  provider_.add_file("\\docs\\a.txt", "alpha", 21, fskit::kAttributeReadOnly);
  provider_.add_file("\\docs\\b.txt", "bee", 22);
  provider_.add_folder("\\docs\\sub", 23);
  // The enumeration says less than get_file_info, as a drive's may, and not what
  // get_file_info would.
  provider_.list_current = false;
  provider_.listed = [](fskit::DirEntry& entry) {
    entry.info.attributes &= ~fskit::kAttributeReadOnly;
    entry.info.size = entry.info.allocation_size = 0;
  };
  std::atomic<bool> counting{false};
  std::atomic<int> asked{0};
  provider_.before_info = [&](const std::string& path) {
    if (counting && path.rfind("\\docs\\", 0) == 0) ++asked;
  };
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "kernel cache" : "no kernel cache");
    provider_.set_size("\\docs\\b.txt", 3);
    fskit::MountOptions options;
    options.metadata_cache = cache;
    mount(options);
    struct stat st {};
    for (const char* name : {"a.txt", "b.txt", "sub"}) ASSERT_EQ(stat(at(std::string("docs/") + name).c_str(), &st), 0);
    provider_.set_size("\\docs\\b.txt", 7);

    counting = true;
    EXPECT_EQ(list(at("docs")), (std::set<std::string>{"a.txt", "b.txt", "sub"}));
    const int during_listing = asked.exchange(0);
    const auto listed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(stat(at("docs/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_ino, 21u);
    ASSERT_EQ(stat(at("docs/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7) << "what a look-up says now, not what the kernel kept";
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(at("docs/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_ino, 23u);
    const int after_listing = asked.exchange(0);
    counting = false;
    if (cache) {
      EXPECT_EQ(during_listing, 3) << "the listing answers for every entry the kernel knows";
      // The kernel keeps the answers for 1 s (checked only when the machine kept up).
      if (std::chrono::steady_clock::now() - listed_at < 500ms) {
        EXPECT_EQ(after_listing, 0);
      }
    } else {
      EXPECT_EQ(during_listing, 0) << "without the kernel cache a listing asks for nothing more";
      EXPECT_GE(after_listing, 3) << "each stat asks";
    }

    // A real ls -l shows the same.
    auto text = output_of({"/bin/ls", "-l", at("docs")});
    EXPECT_NE(text.find("-r--r--r-- 1 "), std::string::npos) << text;
    EXPECT_NE(text.find(" 7 "), std::string::npos) << text;
    kit_.unmount();
  }
}

TEST_F(FsKit, AListingKeepsNoNameTheProviderDroppedPastTheTimeOut) {
  provider_.add_folder("\\docs", 20);
  provider_.add_file("\\docs\\known.txt", "k", 31);
  provider_.add_file("\\docs\\gone.txt", "g", 32);
  provider_.add_file("\\docs\\listed.txt", "l", 33);
  fskit::MountOptions options;
  options.metadata_cache = true;
  mount(options);
  struct stat st {};
  ASSERT_EQ(stat(at("docs/known.txt").c_str(), &st), 0);
  ASSERT_EQ(stat(at("docs/gone.txt").c_str(), &st), 0);
  EXPECT_EQ(list(at("docs")).size(), 3u);
  const auto listed_at = std::chrono::steady_clock::now();

  // Changed behind the kernel's back, as on the server.
  provider_.rename_or_move_file("\\docs\\known.txt", "\\docs\\renamed.txt");
  provider_.delete_file("\\docs\\gone.txt");
  provider_.delete_file("\\docs\\listed.txt");
  const bool kept = stat(at("docs/listed.txt").c_str(), &st) == 0;
  // A name only listed is kept like a looked-up one, for the time-out (checked only when
  // the machine kept up).
  if (std::chrono::steady_clock::now() - listed_at < 500ms) {
    EXPECT_TRUE(kept);
  }
  EXPECT_EQ(list(at("docs")), (std::set<std::string>{"renamed.txt"}));
  ASSERT_EQ(stat(at("docs/renamed.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 31u);

  std::this_thread::sleep_for(1200ms);  // past the kernel's time-out of 1 s
  for (const char* name : {"known.txt", "gone.txt", "listed.txt"}) {
    EXPECT_NE(stat(at(std::string("docs/") + name).c_str(), &st), 0) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
}

TEST_F(FsKit, AColdListingHandsOutEveryEntrySoThatNoLookUpFollows) {
  const int count = 2000;  // many pages
  provider_.add_folder("\\cold", 10);
  for (int i = 0; i < count; ++i)
    provider_.add_file("\\cold\\f-" + std::to_string(i), std::string(static_cast<size_t>(i % 7), 'x'), 1000 + i);
  // The enumeration says less than get_file_info, as a drive's may, and not what
  // get_file_info would.
  provider_.list_current = false;
  provider_.listed = [](fskit::DirEntry& entry) { entry.info.size = entry.info.allocation_size = 0; };
  std::atomic<int> asked{0};
  count_info_asks("\\cold\\", asked);
  fskit::MountOptions options;
  options.metadata_cache = true;
  mount(options);

  EXPECT_EQ(list(at("cold")).size(), static_cast<size_t>(count));
  const auto listed_at = std::chrono::steady_clock::now();
  EXPECT_GE(asked.exchange(0), count) << "the listing asks the provider for each entry";
  EXPECT_EQ(kit_.node_count(), count + 2u) << "the kernel holds a lookup on every entry it was given";
  struct stat st {};
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(stat(at("cold/f-" + std::to_string(i)).c_str(), &st), 0) << i;
    EXPECT_EQ(st.st_size, i % 7) << "what get_file_info says, not the enumeration";
    EXPECT_EQ(st.st_ino, 1000u + static_cast<unsigned>(i));
  }
  if (std::chrono::steady_clock::now() - listed_at < 500ms) {
    EXPECT_EQ(asked.load(), 0) << "no look-up followed the listing";
  }

  // Every lookup the listing handed out comes back as a forget when the kernel drops the
  // folder's names.
  kit_.notify_directory_change("\\cold", fskit::ChangeAction::Removed);
  ASSERT_TRUE(kit_.flush_notifications());
  EXPECT_TRUE(eventually([&] { return kit_.node_count() == 1; }))
      << kit_.node_count() - 1 << " nodes the kernel does not hold are left";
}

// Names from one getdents call with a buffer of one page (so the kernel asks for one
// page of the listing at a time); empty at the end.
std::vector<std::string> next_names(int fd) {
  alignas(8) char buffer[4096];
  std::vector<std::string> names;
  const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
  for (long at = 0; at < n;) {
    const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
    names.emplace_back(entry->d_name);
    at += entry->d_reclen;
  }
  return names;
}

// A listing whose provider gives each entry's current information hands that out for
// the whole listing, unless something changed after the listing began or the kernel
// would no longer keep what it read: then each later entry is asked afresh, so no
// later page undoes what a write told the kernel.
TEST_F(FsKit, AListingHandsOutWhatItsPassReadUntilSomethingChanges) {
  const int count = 300;  // many pages of one 4 KiB request each
  provider_.add_folder("\\pass", 10);
  for (int i = 0; i < count; ++i) provider_.add_file("\\pass\\f-" + std::to_string(1000 + i), "x", 1000 + i);
  provider_.add_file("\\pass\\z-last", "12345", 5000);  // on the last page
  std::atomic<int> asked{0};
  count_info_asks("\\pass\\", asked);
  fskit::MountOptions options;
  options.metadata_cache = true;
  mount(options);

  struct Case {
    const char* change;
    std::function<void()> between_pages;
    int64_t size_after;
  };
  const Case cases[] = {
      {"nothing", [] {}, 5},
      {"a write through the mount",
       [&] {
         const int fd = open(at("pass/z-last").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "678", 3), 3);
         close(fd);
       },
       8},
      {"a change the provider reports",
       [&] {
         provider_.set_size("\\pass\\z-last", 12);
         kit_.notify_directory_change("\\pass\\z-last", fskit::ChangeAction::Modified);
         ASSERT_TRUE(kit_.flush_notifications());
       },
       12},
      {"a change it does not report, seen after the kernel's time-out",
       [&] {
         provider_.set_size("\\pass\\z-last", 15);
         std::this_thread::sleep_for(1100ms);
       },
       15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const auto began = std::chrono::steady_clock::now();
    const int dir = open(at("pass").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    asked = 0;
    size_t listed = next_names(dir).size();
    ASSERT_GT(listed, 2u);
    ASSERT_LT(listed, static_cast<size_t>(count)) << "the first call read one page";
    EXPECT_EQ(asked.exchange(0), 0) << "the pass's own information went out";
    c.between_pages();
    asked = 0;
    for (auto names = next_names(dir); !names.empty(); names = next_names(dir)) listed += names.size();
    close(dir);
    EXPECT_EQ(listed, count + 3u);
    if (c.size_after == 5) {
      // Only while the kernel may keep what the pass read: a listing slower than that
      // (a sanitizer build under load) rightly asks afresh.
      if (std::chrono::steady_clock::now() - began < 1s) {
        EXPECT_EQ(asked.load(), 0);
      }
    } else {
      EXPECT_GT(asked.load(), 0) << "later entries were asked afresh";
    }
    struct stat st {};
    ASSERT_EQ(stat(at("pass/z-last").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size_after) << "what the kernel keeps after the listing";
  }
}

// A listing lets its entries go once its end is read; a program that seeks back into it
// afterwards still reads the entries from there on.
TEST_F(FsKit, ASeekBackAfterTheEndOfAListingListsFromThere) {
  provider_.add_folder("\\seek", 10);
  for (int i = 0; i < 500; ++i) provider_.add_file("\\seek\\f-" + std::to_string(1000 + i), "", 1000 + i);
  fskit::MountOptions options;
  options.metadata_cache = true;
  mount(options);
  for (bool plus : {true, false}) {
    SCOPED_TRACE(plus ? "entries with attributes" : "plain entries");
    if (!plus) {
      kit_.unmount();
      options.metadata_cache = false;
      mount(options);
    }
    DIR* d = opendir(at("seek").c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    long middle = -1;
    while (auto* e = readdir(d)) {
      names.emplace_back(e->d_name);
      if (names.size() == 300) middle = telldir(d);
    }
    ASSERT_EQ(names.size(), 502u);
    // Reading on past the end asks the provider for nothing.
    const auto restarts = [&] {
      const auto events = provider_.events();
      return std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("restart", 0) == 0; });
    };
    const auto restarts_before = restarts();
    EXPECT_EQ(readdir(d), nullptr);
    EXPECT_EQ(restarts(), restarts_before);
    seekdir(d, middle);
    std::vector<std::string> again;
    while (auto* e = readdir(d)) again.emplace_back(e->d_name);
    closedir(d);
    EXPECT_EQ(again, std::vector<std::string>(names.begin() + 300, names.end()));
  }
}

// The provider is asked for a large folder only as far as the pages read reach, and a
// handle read first from the middle (a seek before any read) lists from there.
TEST_F(FsKit, ALargeFolderIsAskedForOnlyAsFarAsItsPagesReach) {
  const int count = 6000;
  provider_.add_folder("\\lazy", 10);
  for (int i = 0; i < count; ++i) provider_.add_file("\\lazy\\f-" + std::to_string(10000 + i), "", i);
  std::atomic<int> asked{0};
  provider_.listed = [&](fskit::DirEntry&) { ++asked; };
  fskit::MountOptions options;
  for (bool attributes : {true, false}) {
    SCOPED_TRACE(attributes ? "entries with attributes" : "plain entries");
    options.metadata_cache = attributes;
    mount(options);
    // Every name once, with the offset that follows it.
    std::vector<std::pair<std::string, off_t>> all;
    const int dir = open(at("lazy").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    asked = 0;
    alignas(8) char buffer[4096];
    for (bool first_page = true;; first_page = false) {
      const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        all.emplace_back(entry->d_name, entry->d_off);
        at += entry->d_reclen;
      }
      if (first_page) {
        EXPECT_LT(asked.load(), count / 2) << "the first page waited for the whole folder";
      }
    }
    close(dir);
    ASSERT_EQ(all.size(), count + 2u);
    std::set<std::string> names;
    for (const auto& [name, next] : all) names.insert(name);
    EXPECT_EQ(names.size(), all.size()) << "a name listed twice";

    const int again = open(at("lazy").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(lseek(again, all[4000].second, SEEK_SET), all[4000].second);
    const auto from_there = next_names(again);
    close(again);
    ASSERT_FALSE(from_there.empty()) << "a seek before the first read listed nothing";
    EXPECT_EQ(from_there.front(), all[4001].first);
    kit_.unmount();
  }
}

TEST_F(FsKit, EveryLookupAListingHandsOutIsForgottenAgain) {
  const int count = 3000;  // listings of many pages, the last entry of each left for the next
  provider_.add_folder("\\big", 10);
  for (int i = 0; i < count; ++i) provider_.add_file("\\big\\file-" + std::to_string(i), "", 1000 + i);
  fskit::MountOptions options;
  options.metadata_cache = true;
  mount(options);

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(list(at("big")).size(), static_cast<size_t>(count));
    struct stat st {};
    for (int i = 0; i < count; ++i) ASSERT_EQ(stat(at("big/file-" + std::to_string(i)).c_str(), &st), 0) << i;
    EXPECT_EQ(list(at("big")).size(), static_cast<size_t>(count));
    EXPECT_EQ(list(at("big")).size(), static_cast<size_t>(count));
    // Listings left after a page, and one rewound after a page: the page the kit made
    // ahead for each was never asked for.
    for (bool rewind : {false, true}) {
      const int dir = open(at("big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dir, 0);
      EXPECT_FALSE(next_names(dir).empty());
      if (rewind) {
        ASSERT_EQ(lseek(dir, 0, SEEK_SET), 0);
        size_t listed = 0;
        for (auto names = next_names(dir); !names.empty(); names = next_names(dir)) listed += names.size();
        EXPECT_EQ(listed, count + 2u);
      }
      close(dir);
    }
    EXPECT_EQ(kit_.node_count(), count + 2u) << "the root, the folder and its files";

    // The kernel drops the folder's names (as when the provider reports it gone) and with
    // them its inodes: every lookup it was handed comes back as a forget.
    kit_.notify_directory_change("\\big", fskit::ChangeAction::Removed);
    ASSERT_TRUE(kit_.flush_notifications());
    EXPECT_TRUE(eventually([&] { return kit_.node_count() == 1; }))
        << kit_.node_count() - 1 << " nodes the kernel does not hold are left";
  }
}

// A process killed while the provider waits (for a server that does not answer, say)
// gets out at once: the kernel's interrupt is answered without the provider. The
// provider's late work is dropped, and the handle it used is released only after it.
TEST_F(FsKit, AKilledCallerIsAnsweredAtOnceWhileTheProviderStillWaits) {
  provider_.add_folder("\\Docs");
  provider_.add_file("\\Docs\\a.txt", "alpha");
  provider_.add_file("\\b.txt", "bravo");

  std::mutex m;
  std::condition_variable cv;
  bool hold = false, entered = false;
  auto wait_here = [&] {
    std::unique_lock l(m);
    if (!hold) return;
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return !hold; });
  };
  provider_.listed = [&](fskit::DirEntry&) { wait_here(); };
  provider_.before_read = [&](const std::string&) { wait_here(); };
  mount();

  struct Case {
    const char* what;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"a listing", {"/bin/ls", at("Docs")}},
      {"a read", {"/bin/cat", at("b.txt")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(m);
      hold = true;
      entered = false;
    }
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : const_cast<std::vector<std::string>&>(c.argv)) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    {
      std::unique_lock l(m);
      ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; })) << "the provider was not reached";
    }
    const auto killed = std::chrono::steady_clock::now();
    ::kill(pid, SIGKILL);
    int status = 0;
    auto waited = std::async(std::launch::async, [&] { return waitpid(pid, &status, 0); });
    const bool returned = waited.wait_for(5s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - killed;
    {
      std::lock_guard l(m);
      hold = false;
    }
    cv.notify_all();
    waited.wait();
    EXPECT_TRUE(returned) << "the killed process waited for the provider";
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  // The late answers went nowhere and the mount serves on; every handle was released.
  EXPECT_EQ(list(at("Docs")), std::set<std::string>{"a.txt"});
  EXPECT_EQ(read_all(at("b.txt")), "bravo");
  EXPECT_TRUE(eventually([&] { return provider_.live_contexts == 0; }));
}

// A test process killed (at its time-out, say) while one of its threads waits in a request
// of its own mount that nothing answers any more ends all the same: the mount watch aborts
// the connection. The test process here is a second run of this test, as its child.
TEST_F(FsKit, AKilledTestWaitingOnItsOwnStuckMountEnds) {
  if (const char* ready = std::getenv("VELMO_STUCK_MOUNT_READY")) {
    // The child: a handler that never returns, and a stat of its own mount.
    const int ready_fd = std::atoi(ready);
    std::promise<void> never;
    auto stuck = never.get_future();
    provider_.before_info = [&](const std::string& path) {
      if (path != "\\stuck") return;
      if (::write(ready_fd, "r", 1) != 1) return;
      stuck.wait();
    };
    mount();
    struct stat st {};
    ::stat(at("stuck").c_str(), &st);
    ADD_FAILURE() << "the stat returned";
    return;
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int ready = ::dup(fds[1]);  // without close-on-exec
    const std::string ready_fd = std::to_string(ready);
    ::setenv("VELMO_STUCK_MOUNT_READY", ready_fd.c_str(), 1);
    ::setenv("VELMO_TEST_KEEP_ENV", "1", 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl("/proc/self/exe", "fskit_test", "--gtest_filter=FsKit.AKilledTestWaitingOnItsOwnStuckMountEnds",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  pollfd ready{fds[0], POLLIN, 0};
  const bool reached = ::poll(&ready, 1, 20000) == 1;
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    // Free it ourselves, so that this test fails instead of hanging.
    MountEntry entry;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (unescape_mountinfo(point) != folder_) continue;
      const unsigned major = std::stoul(dev.substr(0, dev.find(':'))), minor = std::stoul(dev.substr(dev.find(':') + 1));
      std::ofstream(std::string(kFuseConnections) + "/" + std::to_string((major << 20) | minor) + "/abort") << "1";
    }
    ::waitpid(child, &status, 0);
  }
  ::umount2(folder_.c_str(), MNT_DETACH);  // the child could not unmount
  ASSERT_TRUE(reached) << "the child's request never reached its provider";
  EXPECT_TRUE(ended) << "the killed test process hung on its own mount";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}
