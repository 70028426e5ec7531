// Changes not yet on the server against what else touches their copies: a finishing
// download, a listing, an upload report. Real mounts against the test service.
#include "drive/drive_cache.h"
#include "drive/tests/drive_content_fixture.h"

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

namespace {

using drive_test::DriveContentTest;
using drive_test::TRecordingDrive;

// A drive whose downloads stop before they rename their part file over the copy, until
// the test lets them go on.
class TPausingDrive : public TRecordingDrive {
 public:
  using TRecordingDrive::TRecordingDrive;
  void Release() {
    std::lock_guard lock(FLock);
    FReleased = true;
    FChanged.notify_all();
  }
  bool Paused() {
    std::lock_guard lock(FLock);
    return FPaused;
  }

 protected:
  void DownloadPlacing(const std::string&) override {
    std::unique_lock lock(FLock);
    FPaused = true;
    FChanged.wait_for(lock, std::chrono::seconds(60), [&] { return FReleased; });
  }

 private:
  std::mutex FLock;  // guards the two below
  std::condition_variable FChanged;
  bool FPaused = false, FReleased = false;
};

class DriveGuardsTest : public DriveContentTest {
 protected:
  template <class T>
  T& Mount(const std::string& letter) {
    auto drive = std::make_unique<T>(letter, "", "", options);
    auto* raw = drive.get();
    drives.push_back(std::move(drive));
    EXPECT_TRUE(MountAll(DrivePointers(), flags));
    EXPECT_TRUE(raw->IsMounted());
    return *raw;
  }
};

TEST_F(DriveGuardsTest, AWriterRacingAFinishingDownloadKeepsItsContent) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "race.txt", "the server's content");
  auto& s = Mount<TPausingDrive>("S:");
  const std::string path = s.MountFolder() + "/race.txt";
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);

  // A reader starts the download; it stops between its check of the copy and its rename.
  auto reader = std::async(std::launch::async, [&] { return ReadFile(path); });
  ASSERT_TRUE(Eventually([&] { return s.Paused(); }));
  // A writer replaces the whole content meanwhile.
  auto writer = std::async(std::launch::async, [&] { return WriteFile(path, "mine"); });
  writer.wait_for(std::chrono::seconds(1));  // it may finish now, or wait for the rename
  s.Release();
  EXPECT_TRUE(writer.get());
  reader.get();

  EXPECT_EQ(ReadFile(path), "mine");
  EXPECT_EQ(LocalContent(cacheFolder + "/race.txt"), "mine");
  EXPECT_TRUE(IsCacheFileChanged(cacheFolder + "/race.txt"));
  ASSERT_FALSE(s.Uploads().empty());
  EXPECT_EQ(s.Uploads().back().LocalName, cacheFolder + "/race.txt");
}

// A changed copy keeps its size and time until its upload is reported, whatever the write
// times of the copy and of the server's item say.
TEST_F(DriveGuardsTest, AListingLeavesTheSizeOfAnUnsentCopyWhateverTheTimesSay) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    const char* serverTime;  // the remote item's write time
    const char* command;     // writes $SRC's content over $DST on the drive
  };
  const Case cases[] = {
      {"cp-p.txt", "2024-05-06 07:08:09", "cp -p \"$SRC\" \"$DST\""},
      {"touch-d.txt", "2024-05-06 07:08:09", "cat \"$SRC\" > \"$DST\" && touch -d '2001-02-03 04:05:06' \"$DST\""},
      {"clock-ahead.txt", "2099-01-01 00:00:00", "cat \"$SRC\" > \"$DST\""},
  };
  for (const auto& c : cases) svc->files().create_file(alice.id, 0, c.name, "short", c.serverTime);
  auto& s = Mount<TRecordingDrive>("S:");
  const std::string local = tarvik_test::TestDir("guards-local") + "/old.txt";
  const std::string content = "a longer text written on this computer\n";
  ASSERT_TRUE(WriteFile(local, content));
  ASSERT_EQ(Run("touch -d '2001-02-03 04:05:06' '" + local + "' && echo ok"), "ok\n");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = s.MountFolder() + "/" + c.name;
    ASSERT_EQ(Run("SRC='" + local + "' DST='" + target + "'; " + c.command + " && echo ok"), "ok\n");
  }
  bool syncing = false;
  ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));
  ASSERT_TRUE(s.FileSystem()->flush_notifications());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = s.MountFolder() + "/" + c.name;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_TRUE(IsCacheFileChanged(cacheFolder + "/" + c.name));
  }
}

// A listing that no longer has a file open on the drive takes it out of the tree: its
// handles keep their own content, and a new open of the name reaches what the server has
// now under it.
TEST_F(DriveGuardsTest, AFileAListingRemovesWhileOpenKeepsItsHandlesAndFreesItsName) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool replaced;  // the server has a new item of that name; else nothing
  };
  const Case cases[] = {{"replaced.txt", true}, {"gone.txt", false}};
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases)
    ids[c.name] = svc->files().create_file(alice.id, 0, c.name, "the removed item", "2023-03-04 05:06:07");
  auto& s = Mount<TRecordingDrive>("S:");
  std::map<std::string, int> handles;
  for (const auto& c : cases) {
    const std::string path = s.MountFolder() + "/" + c.name;
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << c.name;
    handles[c.name] = fd;
    char buffer[64] = {};
    ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 0), 16) << c.name;
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(svc->files().remove(ids[c.name]));
    if (c.replaced) svc->files().create_file(alice.id, 0, c.name, "what the server has now", "2024-03-04 05:06:07");
  }
  bool syncing = false;
  ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));
  ASSERT_TRUE(s.FileSystem()->flush_notifications());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = s.MountFolder() + "/" + c.name;
    int error = 0;
    const auto now = ReadFile(path, &error);
    if (c.replaced) {
      EXPECT_EQ(now, "what the server has now");
    } else {
      EXPECT_EQ(now, std::nullopt);
      EXPECT_EQ(error, ENOENT);
    }
    char buffer[64] = {};
    EXPECT_EQ(::pread(handles[c.name], buffer, sizeof buffer, 0), 16);
    EXPECT_EQ(std::string(buffer), "the removed item");
    EXPECT_EQ(::close(handles[c.name]), 0);
  }
  EXPECT_TRUE(s.Uploads().empty());
}

}  // namespace
