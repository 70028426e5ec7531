// File content through the local cache, with real system calls on a mounted drive
// against the test service: downloads once, concurrent readers, cut downloads, writes and
// truncates of files not yet cached, server changes seen through the kernel's page cache,
// and a random exerciser against a model of the file.
#include "client/tarvik_api.h"
#include "drive/drive_cache.h"
#include "drive/tests/drive_content_fixture.h"

#include <sys/mman.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using drive_test::DriveContentTest;
using testservice::Fault;

TEST_F(DriveContentTest, AFileIsDownloadedOnceAndThenReadFromTheCache) {
  if (HasFatalFailure()) return;
  const std::string content = RandomBytes(5 * 1024 * 1024 + 123, 1);
  const int64_t folder = svc->files().create_folder(alice.id, 0, "docs");
  svc->files().create_file(alice.id, folder, "big.bin", content, "2023-01-02 03:04:05");
  auto& s = MountRecording("S:");
  const std::string path = s.MountFolder() + "/docs/big.bin";

  EXPECT_TRUE(ReadFile(path) == content);
  EXPECT_EQ(Requests("GetFile"), 1u);
  EXPECT_TRUE(ReadFile(path) == content);
  EXPECT_EQ(Run("cat '" + path + "' | cmp - '" + cacheFolder + "/docs/big.bin' && echo same"), "same\n");
  EXPECT_EQ(Requests("GetFile"), 1u) << "the second read comes from the cache";
  // The copy carries the server's time and no part file is left.
  struct stat st {};
  ASSERT_EQ(::stat((cacheFolder + "/docs/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, DateTimeToUnix(ParseServerDateTime("2023-01-02 03:04:05")));
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"docs/big.bin"});
  EXPECT_TRUE(s.Uploads().empty()) << "reading hands nothing to the upload";
}

TEST_F(DriveContentTest, SmallFilesReadOneAfterAnotherShareOneConnection) {
  if (HasFatalFailure()) return;
  constexpr int kFiles = 40;
  const int64_t folder = svc->files().create_folder(alice.id, 0, "notes");
  for (int i = 0; i < kFiles; ++i)
    svc->files().create_file(alice.id, folder, "note-" + std::to_string(i) + ".txt", RandomBytes(20480, 100 + i));
  auto& s = MountRecording("S:");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "note-" + std::to_string(i) + ".txt";
    EXPECT_TRUE(ReadFile(s.MountFolder() + "/notes/" + name) == RandomBytes(20480, 100 + i)) << name;
  }
  // Each download went out on a connection an earlier one left open: no connection (nor
  // thread) per file. A reader can have the last bytes of its file a moment before the
  // download's thread is free again, so the next file may start a second thread with a
  // connection of its own, now and then: a few, never one per file.
  const auto downloads = svc->log().entries_for("GetFile");
  ASSERT_EQ(downloads.size(), size_t(kFiles));
  std::set<int> ports;
  for (const auto& d : downloads) ports.insert(d.remote_port);
  EXPECT_LE(ports.size(), 3u);
}

TEST_F(DriveContentTest, ReadersArrivingDuringTheFirstDownloadShareIt) {
  if (HasFatalFailure()) return;
  const std::string content = RandomBytes(8 * 1024 * 1024, 2);
  svc->files().create_file(alice.id, 0, "shared.bin", content);
  auto& s = MountRecording("S:");
  const std::string path = s.MountFolder() + "/shared.bin";
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  // The download's answer waits a moment, so that every reader arrives while it starts.
  svc->faults().add("GetFile", {Fault::stall_for(std::chrono::milliseconds(400))});

  constexpr int kReaders = 8;
  std::vector<std::optional<std::string>> results(kReaders);
  std::vector<int> errors(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back([&, i] { results[i] = ReadFile(path, &errors[i]); });
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_TRUE(results[i].has_value()) << "reader " << i << " errno " << errors[i];
    EXPECT_TRUE(*results[i] == content) << "reader " << i;
  }
  EXPECT_EQ(Requests("GetFile"), 1u);
}

TEST_F(DriveContentTest, AFileMovedWhileItDownloadsEndsWithItsCopyInItsNewFolder) {
  if (HasFatalFailure()) return;
  const std::string content = RandomBytes(20480, 7);
  const int64_t from = svc->files().create_folder(alice.id, 0, "from");
  svc->files().create_folder(alice.id, 0, "to");
  svc->files().create_file(alice.id, from, "moved.txt", content);
  auto& s = MountRecording("S:");
  const std::string before = s.MountFolder() + "/from/moved.txt";
  const std::string after = s.MountFolder() + "/to/moved.txt";
  struct stat st {};
  ASSERT_EQ(::stat(before.c_str(), &st), 0);
  ASSERT_EQ(::stat((s.MountFolder() + "/to").c_str(), &st), 0);
  // The download's answer waits: the move is asked for while it runs (and waits for it).
  svc->faults().add("GetFile", {Fault::stall_for(std::chrono::milliseconds(600))});
  std::optional<std::string> read;
  std::thread reader([&] { read = ReadFile(before); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const int moved = ::rename(before.c_str(), after.c_str());
  const int error = errno;
  reader.join();
  ASSERT_EQ(moved, 0) << std::strerror(error);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == content);
  EXPECT_TRUE(Eventually([&] { return LocalContent(cacheFolder + "/to/moved.txt") == content; }));
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"to/moved.txt"}) << "no copy or part file stays behind";
  EXPECT_TRUE(ReadFile(after) == content);
  EXPECT_EQ(Requests("GetFile"), 1u) << "the copy went where the file went";
}

TEST_F(DriveContentTest, ACutDownloadFailsTheReadLeavesNoCopyAndTheNextReadDownloadsAgain) {
  if (HasFatalFailure()) return;
  const std::string content = RandomBytes(3 * 1024 * 1024, 3);
  svc->files().create_file(alice.id, 0, "cut.bin", content);
  auto& s = MountRecording("S:");
  const std::string path = s.MountFolder() + "/cut.bin";
  // Cut every time the client asks within this read: it retries on its own, and the kernel
  // may read a page again after a failed read ahead, which downloads again.
  svc->faults().add("GetFile", std::vector<Fault>(200, Fault::cut_body(1024 * 1024)));

  int error = 0;
  EXPECT_FALSE(ReadFile(path, &error).has_value());
  EXPECT_EQ(error, EIO) << "a failed download is an error, never a short or zero-filled file";
  EXPECT_TRUE(CacheFiles().empty()) << "neither a copy nor a part file stays";
  auto notes = Notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().first.rfind("Could not download cut.bin.\r\n", 0), 0u) << notes.back().first;
  EXPECT_EQ(notes.back().second, neDownloadError);

  const size_t cutRequests = Requests("GetFile");
  svc->faults().clear();
  EXPECT_TRUE(ReadFile(path) == content);
  EXPECT_EQ(Requests("GetFile"), cutRequests + 1);
  // The read may end on the part file's bytes before the download renames it into place.
  EXPECT_TRUE(Eventually([&] { return LocalContent(cacheFolder + "/cut.bin") == content; }));
}

// The listing's size is what the server said then; the download is what it holds now.
// More bytes than listed are all kept and the file takes their size; fewer are an error.
TEST_F(DriveContentTest, ADownloadLargerThanTheListedSizeKeepsEveryByte) {
  if (HasFatalFailure()) return;
  const int64_t grown = svc->files().create_file(alice.id, 0, "grown.txt", "ten bytes!", "2022-02-02 02:02:02");
  const int64_t shrunk = svc->files().create_file(alice.id, 0, "shrunk.txt", std::string(100, 's'), "2022-02-02 02:02:02");
  auto& s = MountRecording("S:");
  const std::string path = s.MountFolder() + "/grown.txt";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 10);
  // Changed on the server after the listing; the drive does not list again meanwhile.
  const std::string content = "ten bytes! and ninety more: " + std::string(72, 'x');
  ASSERT_TRUE(svc->files().write_content(grown, content));
  ASSERT_TRUE(svc->files().write_content(shrunk, "ten bytes."));

  // The first read downloads it (the kernel may still hold the listed size for that read:
  // the drive's change notice reaches it after the download).
  ASSERT_TRUE(ReadFile(path).has_value());
  ASSERT_TRUE(s.FileSystem()->flush_notifications());
  EXPECT_EQ(LocalContent(cacheFolder + "/grown.txt"), content);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100);
  EXPECT_EQ(ReadFile(path), content) << "read again from the copy";
  EXPECT_EQ(Requests("GetFile"), 1u);

  int error = 0;
  EXPECT_FALSE(ReadFile(s.MountFolder() + "/shrunk.txt", &error).has_value());
  EXPECT_EQ(error, EIO);
}

TEST_F(DriveContentTest, WritesAndCutsOfFilesNotYetCachedKeepTheRemoteBytes) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "w.txt", "0123456789");
  svc->files().create_file(alice.id, 0, "t.txt", "abcdefghij");
  svc->files().create_file(alice.id, 0, "z.txt", "will be emptied");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();

  // A write into the middle, without reading first.
  int fd = ::open((m + "/w.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "AB", 2, 4), 2);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(LocalContent(cacheFolder + "/w.txt"), "0123AB6789");
  EXPECT_EQ(ReadFile(m + "/w.txt"), "0123AB6789");
  // Writing past the end grows the file as every reader sees it.
  fd = ::open((m + "/w.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "XYZ", 3), 3);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::stat((m + "/w.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 13);
  EXPECT_EQ(ReadFile(m + "/w.txt"), "0123AB6789XYZ");

  // A cut to a shorter size keeps the bytes before it.
  ASSERT_EQ(::truncate((m + "/t.txt").c_str(), 3), 0);
  EXPECT_EQ(LocalContent(cacheFolder + "/t.txt"), "abc");
  EXPECT_EQ(ReadFile(m + "/t.txt"), "abc");
  EXPECT_EQ(Requests("GetFile"), 2u);

  // A cut to nothing needs no download.
  ASSERT_EQ(::truncate((m + "/z.txt").c_str(), 0), 0);
  EXPECT_EQ(Requests("GetFile"), 2u);
  EXPECT_EQ(ReadFile(m + "/z.txt"), "");

  // Every changed file was handed to the upload on its close, and its copy is marked as
  // holding work that is not on the server.
  std::set<std::string> handed;
  const auto take_handed = [&] {
    handed.clear();
    for (const auto& u : s.Uploads()) handed.insert(u.LocalName);
    return handed.size() >= 3;
  };
  Eventually(take_handed);  // the kernel releases a closed file after close returned
  EXPECT_EQ(handed, (std::set<std::string>{cacheFolder + "/w.txt", cacheFolder + "/t.txt", cacheFolder + "/z.txt"}));
  // The upload program waits for a file open for writing: the drive's own descriptors of
  // the copy are closed when it hears of the file.
  for (const auto& u : s.Uploads()) EXPECT_FALSE(u.OpenForWriting) << u.LocalName;
  EXPECT_TRUE(IsCacheFileChanged(cacheFolder + "/w.txt"));
  // The server's content is untouched until an upload.
  const auto items = svc->files().children(alice.id, 0);
  ASSERT_TRUE(items.has_value());
  for (const auto& item : *items) {
    if (item.name == "t.txt") {
      EXPECT_EQ(LocalContent(svc->files().content_path(item.id).string()), "abcdefghij");
    }
  }
}

TEST_F(DriveContentTest, AChangeOnTheServerReachesReadersThroughTheKernelsPageCache) {
  if (HasFatalFailure()) return;
  options->KernelFileCache = true;
  const int64_t id = svc->files().create_file(alice.id, 0, "live.txt", "first version", "2022-02-02 02:02:02");
  auto& s = MountRecording("S:");
  const std::string path = s.MountFolder() + "/live.txt";
  EXPECT_EQ(ReadFile(path), "first version");
  EXPECT_EQ(ReadFile(path), "first version");
  EXPECT_EQ(Requests("GetFile"), 1u);

  ASSERT_TRUE(svc->files().write_content(id, "other version"));  // same size, newer time
  bool syncing = false;
  ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));
  ASSERT_TRUE(s.FileSystem()->flush_notifications());
  EXPECT_EQ(ReadFile(path), "other version");
  EXPECT_EQ(Requests("GetFile"), 2u);
  EXPECT_EQ(LocalContent(cacheFolder + "/live.txt"), "other version");
}

TEST_F(DriveContentTest, TheKernelKeepsThePagesTheFirstReadFilled) {
  if (HasFatalFailure()) return;
  options->KernelFileCache = true;
  const std::string content = RandomBytes(8 * 1024 * 1024, 6);
  svc->files().create_file(alice.id, 0, "pages.bin", content);
  auto& s = MountRecording("S:");
  const std::string path = s.MountFolder() + "/pages.bin";
  ASSERT_TRUE(ReadFile(path) == content);
  // The download ends after the reader had its bytes: wait until its copy took its place
  // and whatever it told the kernel was delivered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (CacheFiles() != std::vector<std::string>{"pages.bin"} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(CacheFiles(), std::vector<std::string>{"pages.bin"});
  ASSERT_TRUE(s.FileSystem()->flush_notifications());

  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const size_t pages = (content.size() + 4095) / 4096;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(map, content.size(), resident.data()), 0);
  const auto kept = static_cast<size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
  ::munmap(map, content.size());
  ::close(fd);
  // The pages read while the download started may go with the former copy's; the rest stay.
  EXPECT_GE(kept, pages / 2) << "of " << pages << " pages";
  EXPECT_EQ(Requests("GetFile"), 1u);
}

TEST_F(DriveContentTest, RandomReadsWritesAndCutsMatchAModelOfTheFile) {
  if (HasFatalFailure()) return;
  std::string model = RandomBytes(200000, 4);
  svc->files().create_file(alice.id, 0, "fsx.bin", model);
  auto& s = MountRecording("S:");
  const std::string path = s.MountFolder() + "/fsx.bin";
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::mt19937 random(5);
  for (int op = 0; op < 400; ++op) {
    const size_t limit = 300000;
    switch (random() % 3) {
      case 0: {  // read
        const size_t at = random() % (model.size() + 1);
        const size_t length = random() % 20000;
        std::string got(length, '\0');
        const ssize_t n = ::pread(fd, got.data(), length, static_cast<off_t>(at));
        ASSERT_GE(n, 0) << "op " << op;
        got.resize(static_cast<size_t>(n));
        ASSERT_EQ(got, model.substr(at, length)) << "op " << op << " read " << length << " at " << at;
        break;
      }
      case 1: {  // write
        const size_t at = random() % limit;
        const std::string data = RandomBytes(random() % 20000, static_cast<unsigned>(op));
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
        if (model.size() < at + data.size()) model.resize(at + data.size(), '\0');
        model.replace(at, data.size(), data);
        break;
      }
      default: {  // cut or grow
        const size_t size = random() % limit;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        model.resize(size, '\0');
        break;
      }
    }
  }
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), model.size());
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(ReadFile(path) == model);
  EXPECT_TRUE(LocalContent(cacheFolder + "/fsx.bin") == model);
  EXPECT_EQ(Requests("GetFile"), 1u);
}

TEST_F(DriveContentTest, CachePathsNeverLeaveTheCacheRoot) {
  if (HasFatalFailure()) return;
  // A link planted in the cache where a remote folder's copies would go.
  const std::string outside = tarvik_test::TestDir("outside-of-cache");
  const int64_t folder = svc->files().create_folder(alice.id, 0, "linked");
  svc->files().create_file(alice.id, folder, "f.txt", "secret");
  auto& s = MountRecording("S:");
  std::filesystem::create_directory_symlink(outside, cacheFolder + "/linked");
  int error = 0;
  EXPECT_EQ(ReadFile(s.MountFolder() + "/linked/f.txt", &error), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing was written through the link";
  EXPECT_TRUE(std::filesystem::is_symlink(cacheFolder + "/linked"));

  // Names on the way are checked, also those of the drive's remote folder.
  std::string relative;
  struct Case {
    std::string folder, path;
    bool ok;
    std::string relative;
  };
  const Case cases[] = {
      {"", "\\a\\b.txt", true, "a/b.txt"},
      {"Projects\\A", "\\b.txt", true, "Projects/A/b.txt"},
      {"..\\..\\etc", "\\passwd", false, ""},
      {"", "\\..\\x", false, ""},
      {"", "\\a\\.\\x", false, ""},
      {"", std::string("\\a\0b", 4), false, ""},
      {"", "\\", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CacheRelativeName(c.folder, c.path, relative), c.ok) << c.folder << " " << c.path;
    if (c.ok) {
      EXPECT_EQ(relative, c.relative);
    }
  }
}

}  // namespace
