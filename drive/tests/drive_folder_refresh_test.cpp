// Background folder refresh on real mounts against the test service: a folder that the
// service is still synchronising is listed again every 3 s (the session clock makes the
// pauses instant and records them) while a window shows it; folders on screen; the
// refresh period; marking folders stale.
#include "drive/drive_folder_refresh.h"
#include "drive_test_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

TEST(InvalidateFolder, ResetsLoadedSubFoldersAndStopsAtUnloadedOnes) {
  auto a = TCloudFile::Create("A", true);
  auto b = TCloudFile::Create("B", true);
  auto c = TCloudFile::Create("C", true);
  auto d = TCloudFile::Create("D", true);
  auto file = TCloudFile::Create("f.txt", false);
  a->Add(b);
  a->Add(file);
  b->Add(c);
  c->Add(d);
  a->TimeLoaded = 100;
  b->TimeLoaded = 101;
  c->TimeLoaded = 0;  // never listed
  d->TimeLoaded = 102;
  file->TimeLoaded = 103;
  InvalidateFolder(*a);
  EXPECT_EQ(a->TimeLoaded, 0);
  EXPECT_EQ(b->TimeLoaded, 0);
  EXPECT_EQ(c->TimeLoaded, 0);
  EXPECT_EQ(d->TimeLoaded, 102) << "below a folder never listed nothing is touched";
  EXPECT_EQ(file->TimeLoaded, 103) << "files keep their time";
  InvalidateFolder(*file);
  EXPECT_EQ(file->TimeLoaded, 0);
}

class FolderRefreshTest : public drive_test::DriveServiceTest {
 protected:
  void SetUp() override {
    DriveServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // Listings through the mount age by this offset: a pause of the poll can make the
    // listing that started it old before the poll looks.
    listingAge = 0;
  }

  void UseListingClock(TDrive& drive) {
    drive.FileSystem()->set_listing_clock(
        [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(listingAge.load()); });
  }

  size_t ListingsOf(std::int64_t Id) {
    size_t n = 0;
    const std::string id = std::to_string(Id);
    for (const auto& entry : svc->log().entries_for("getFolderContents")) {
      // The folder id is the first argument (positional, or named in the RPC form).
      if (entry.arguments.empty()) continue;
      const std::string& first = entry.arguments[0];
      if (first == id || (first.size() > id.size() && first.ends_with("=" + id))) ++n;
    }
    return n;
  }

  size_t PausesOf(std::chrono::milliseconds Rule) {
    size_t n = 0;
    for (auto p : clock->Pauses())
      if (p == Rule) ++n;
    return n;
  }

  static bool WaitFor(const std::function<bool()>& Done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!Done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::atomic<long long> listingAge{0};
  std::atomic<bool> ageOnPause{false};
};

TEST_F(FolderRefreshTest, AShownFolderStillSyncingIsRefreshedEvery3sUntilTheServiceIsDone) {
  // Three folders, each busy for two more answers after its first listing: one watched
  // by a file window, one only listed (a dialog), one neither once 3 s have passed.
  struct Case {
    const char* name;
    bool watch;
    bool listingAges;
    bool refreshed;
  } cases[] = {
      {"Watched", true, true, true},
      {"Listed", false, false, true},
      {"Hidden", false, true, false},
  };
  // Every folder exists before the drive lists the root.
  std::vector<std::pair<std::int64_t, std::int64_t>> made;  // folder, its old file
  for (const auto& c : cases) {
    const std::int64_t folder = svc->files().create_folder(alice.id, 0, c.name);
    made.emplace_back(folder, svc->files().create_file(alice.id, folder, "old.txt", "old"));
    svc->folder_sync().start(folder, 2);
  }
  auto& s = MountDrive("S:");
  UseListingClock(s);
  // At the poll's first pause the service changes the folder: what it holds then reaches
  // the drive only through the poll's refreshes.
  std::atomic<std::int64_t> changeFolder{0}, removeFile{0};
  clock->OnPause = [&](std::chrono::milliseconds Rule) {
    if (Rule != kFolderRefreshPollPause) return;
    if (ageOnPause) listingAge += 3600;
    if (const std::int64_t folder = changeFolder.exchange(0)) {
      svc->files().create_file(alice.id, folder, "new.txt", "new");
      svc->files().remove(removeFile.load());
    }
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto [folder, old] = made[i];
    const std::string path = s.MountFolder() + "/" + c.name;
    int watcher = -1;
    if (c.watch) {
      watcher = ::inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watcher, 0);
      ASSERT_GE(::inotify_add_watch(watcher, path.c_str(), IN_CREATE | IN_DELETE), 0);
    }
    ageOnPause = c.listingAges;
    const size_t pausesBefore = PausesOf(kFolderRefreshPollPause);

    removeFile = old;
    changeFolder = folder;
    EXPECT_EQ(ListNames(path), std::vector<std::string>{"old.txt"});
    ASSERT_TRUE(WaitFor([&] { return s.RunningFolderRefreshPolls() == 0; }));

    if (c.refreshed) {
      EXPECT_EQ(ListingsOf(folder), 4u) << "the listing, two busy answers, the final listing";
      EXPECT_EQ(PausesOf(kFolderRefreshPollPause) - pausesBefore, 3u) << "3 s before each refresh";
      EXPECT_EQ(ListNames(path), std::vector<std::string>{"new.txt"});
      EXPECT_FALSE(svc->folder_sync().busy(folder));
    } else {
      EXPECT_EQ(ListingsOf(folder), 1u) << "a folder not on screen is not asked for again";
      EXPECT_EQ(PausesOf(kFolderRefreshPollPause) - pausesBefore, 1u);
      EXPECT_EQ(ListNames(path), std::vector<std::string>{"old.txt"}) << "served from memory";
    }
    if (watcher >= 0) ::close(watcher);
    listingAge = 0;
  }
}

TEST_F(FolderRefreshTest, FoldersOnScreenAreWatchedOrListedLately) {
  const std::int64_t docs = svc->files().create_folder(alice.id, 0, "Docs");
  svc->files().create_folder(alice.id, docs, "Sub");
  svc->files().create_folder(alice.id, 0, "Other");
  auto& s = MountDrive("S:");
  UseListingClock(s);
  EXPECT_FALSE(s.IsFolderOpenInExplorer("S:\\Docs"));
  EXPECT_FALSE(s.IsFolderOpenInDialog("S:\\Docs"));

  ListNames(s.MountFolder() + "/Docs");
  EXPECT_TRUE(s.IsFolderOpenInDialog("S:\\Docs"));
  EXPECT_TRUE(s.IsFolderOpenInDialog("s:\\docs")) << "names compare without regard to case";
  EXPECT_FALSE(s.IsFolderOpenInDialog("T:\\Docs")) << "another drive's path";
  EXPECT_FALSE(s.IsFolderOpenInExplorer("S:\\Docs")) << "listed, not watched";
  listingAge = 11;
  EXPECT_FALSE(s.IsFolderOpenInDialog("S:\\Docs")) << "a listing 11 s ago no longer counts";

  int watcher = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, (s.MountFolder() + "/Docs/Sub").c_str(), IN_CREATE), 0);
  ASSERT_GE(::inotify_add_watch(watcher, s.MountFolder().c_str(), IN_CREATE), 0);
  EXPECT_TRUE(s.IsFolderOpenInExplorer("S:\\Docs\\Sub"));
  EXPECT_TRUE(s.IsFolderOpenInExplorer("S:\\"));
  EXPECT_TRUE(s.IsFolderOpenInExplorer("S:"));
  EXPECT_FALSE(s.IsFolderOpenInExplorer("S:\\Docs"));
  EXPECT_FALSE(s.IsFolderOpenInExplorer("S:\\Other"));

  std::set<std::string> shown;
  for (const auto& node : s.ShownFolders()) {
    std::lock_guard lock(s.FTreeLock);
    shown.insert(node->FullName());
  }
  EXPECT_EQ(shown, (std::set<std::string>{"\\", "\\Docs\\Sub"}));
  ::close(watcher);
  EXPECT_TRUE(s.ShownFolders().empty());
}

TEST_F(FolderRefreshTest, WithoutForceAFolderWithinItsRefreshPeriodIsNotAskedFor) {
  const std::int64_t docs = svc->files().create_folder(alice.id, 0, "Docs");
  svc->files().create_file(alice.id, docs, "a.txt", "a");
  auto& s = MountDrive("S:");
  EXPECT_EQ(ListNames(s.MountFolder() + "/Docs"), std::vector<std::string>{"a.txt"});
  TCloudFilePtr node;
  {
    std::lock_guard lock(s.FTreeLock);
    ASSERT_TRUE(s.FindCloudFile("\\Docs", node));
  }
  clock->Advance(10s);
  const size_t before = ListingsOf(docs);
  bool syncing = true;
  EXPECT_FALSE(s.RefreshFolder(node, false, syncing, {}));
  EXPECT_FALSE(syncing);
  EXPECT_EQ(ListingsOf(docs), before) << "loaded 10 s ago, period 3 minutes";
  svc->files().create_file(alice.id, docs, "b.txt", "b");
  EXPECT_TRUE(s.RefreshFolder(node, true, syncing, {}));
  EXPECT_EQ(ListingsOf(docs), before + 1);
  EXPECT_EQ(ListNames(s.MountFolder() + "/Docs"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(FolderRefreshTest, UnmountEndsAPollThatIsStillWaiting) {
  const std::int64_t docs = svc->files().create_folder(alice.id, 0, "Docs");
  svc->folder_sync().start(docs, 1000);
  auto& s = MountDrive("S:");
  // Pauses of the poll really wait here: Unmount must wake them.
  struct SlowClock : tarvik_test::FakeClock {
    std::chrono::milliseconds PauseLength(std::chrono::milliseconds Rule) override {
      FakeClock::PauseLength(Rule);
      return Rule == kFolderRefreshPollPause ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(0);
    }
  };
  SetTarvikClock(std::make_shared<SlowClock>());
  ListNames(s.MountFolder() + "/Docs");
  ASSERT_TRUE(WaitFor([&] { return s.RunningFolderRefreshPolls() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  s.Unmount();
  EXPECT_EQ(s.RunningFolderRefreshPolls(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the poll's pause was woken";
}

}  // namespace
