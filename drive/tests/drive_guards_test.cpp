// Changes not yet on the server against what else touches their copies: a finishing
// download, a listing, an upload report. Real mounts against the test service.
#include "client/tarvik_api_methods.h"
#include "drive/drive_cache.h"
#include "drive/tests/drive_content_fixture.h"
#include "testservice/fault_script.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

namespace {

using drive_test::DriveContentTest;
using drive_test::TRecordingDrive;
using testservice::Fault;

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

  // Starts the download of the root's file Name, whose answer stops after its first bytes
  // (until released) with the part file begun. The file's node; null when that failed.
  TCloudFilePtr StallDownloadMidway(TRecordingDrive& Drive, const std::string& Name) {
    const TCloudFilePtr node = NodeAt(Drive, "\\" + Name);
    if (!node) return nullptr;
    const size_t gets = Requests("GetFile");
    svc->faults().add("GetFile", {Fault::stall_body(100000, std::chrono::milliseconds::max())});
    Drive.StartDownloadThread(node);
    return Eventually([&] { return Requests("GetFile") > gets && PartBytes() >= 0; }) ? node : nullptr;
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
  // Handed over at the last close, which the kernel reports after the reader's close(2)
  // has returned.
  ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty(); }));
  EXPECT_EQ(s.Uploads().back().LocalName, cacheFolder + "/race.txt");
}

// A download stalls in mid-body while another program replaces the file's whole content
// (open with O_TRUNC, write, close): once the download goes on, the copy keeps the writer's
// bytes and its changed mark, the download counts as failed (and is logged so), and the
// hand-over names the copy with those bytes. The same while the writer's file is still
// open when the download ends.
TEST_F(DriveGuardsTest, ADownloadEndingAfterAWriterReplacedTheContentLeavesTheWritersBytes) {
  if (HasFatalFailure()) return;
  options->LoggingEnabled = true;
  struct Case {
    const char* name;
    bool openWhileEnding;
  };
  const Case cases[] = {{"closed-writer.dat", false}, {"open-writer.dat", true}};
  const std::string server = RandomBytes(400000, 11);
  for (const auto& c : cases) svc->files().create_file(alice.id, 0, c.name, server);
  auto& s = Mount<TRecordingDrive>("S:");
  const std::string mine = "the writer's own content";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = s.MountFolder() + "/" + c.name;
    const std::string copy = cacheFolder + "/" + c.name;
    ASSERT_EQ(::access(path.c_str(), F_OK), 0);
    const TCloudFilePtr node = StallDownloadMidway(s, c.name);
    ASSERT_TRUE(node);

    const size_t handedOver = s.Uploads().size();
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
    ASSERT_EQ(::fsync(fd), 0);
    if (!c.openWhileEnding) {
      ASSERT_EQ(::close(fd), 0);
    }
    // Released until it ends: the answer may reach its pause only after a first release.
    ASSERT_TRUE(Eventually([&] {
      svc->release_stalls();
      return !node->Downloading;
    }));

    EXPECT_TRUE(LocalContent(copy) == mine) << "the copy keeps the writer's bytes";
    EXPECT_TRUE(IsCacheFileChanged(copy));
    EXPECT_TRUE(node->DownloadFailed);
    const auto failed = LogLines("download.failed");
    EXPECT_TRUE(std::any_of(failed.begin(), failed.end(), [&](const std::string& line) {
      return line.find(std::string("\\") + c.name + " - ") != std::string::npos;
    })) << "logged as failed";
    EXPECT_EQ(PartBytes(), -1) << "no part file is left";

    if (c.openWhileEnding) {
      ASSERT_EQ(::close(fd), 0);
    }
    ASSERT_TRUE(Eventually([&] { return s.Uploads().size() > handedOver; }));
    EXPECT_EQ(s.Uploads().back().LocalName, copy);
    EXPECT_TRUE(LocalContent(copy) == mine) << "what the upload reads";
    EXPECT_TRUE(ReadFile(path) == mine);
  }
}

// A download that ends after its file was renamed, moved or taken out of the tree by a
// listing puts its copy where the file is now, or nowhere: the renamed and moved files read
// that copy without a second download, and no copy is left under a name no file has.
TEST_F(DriveGuardsTest, ADownloadEndingAfterItsFileMovedOnPutsTheCopyWhereTheFileIsNow) {
  if (HasFatalFailure()) return;
  options->LoggingEnabled = true;
  enum class Change { Renamed, Moved, ListedAway };
  struct Case {
    const char* name;
    Change change;
    const char* now;  // where the file is afterwards, below the mount ("" gone)
  };
  const Case cases[] = {
      {"renamed.dat", Change::Renamed, "renamed-now.dat"},
      {"moved.dat", Change::Moved, "Folder/moved.dat"},
      {"listed-away.dat", Change::ListedAway, ""},
  };
  svc->files().create_folder(alice.id, 0, "Folder");
  std::map<std::string, int64_t> ids;
  std::map<std::string, std::string> contents;
  unsigned seed = 20;
  for (const auto& c : cases) {
    contents[c.name] = RandomBytes(300000, ++seed);
    ids[c.name] = svc->files().create_file(alice.id, 0, c.name, contents[c.name]);
  }
  auto& s = Mount<TRecordingDrive>("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(::access((m + "/Folder").c_str(), F_OK), 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::access((m + "/" + c.name).c_str(), F_OK), 0);
    const TCloudFilePtr node = StallDownloadMidway(s, c.name);
    ASSERT_TRUE(node);

    const size_t notesBefore = Notes().size();
    if (c.change == Change::ListedAway) {
      ASSERT_TRUE(svc->files().remove(ids[c.name]));
      bool syncing = false;
      ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));
    } else {
      ASSERT_EQ(::rename((m + "/" + c.name).c_str(), (m + "/" + c.now).c_str()), 0);
    }
    // Released until it ends: the answer may reach its pause only after a first release.
    ASSERT_TRUE(Eventually([&] {
      svc->release_stalls();
      return !node->Downloading;
    }));

    EXPECT_FALSE(std::filesystem::exists(cacheFolder + "/" + c.name)) << "nothing under the old name";
    EXPECT_EQ(PartBytes(), -1) << "no part file is left";
    if (*c.now) {
      EXPECT_FALSE(node->DownloadFailed);
      EXPECT_TRUE(LocalContent(cacheFolder + "/" + c.now) == contents[c.name]) << "the copy is where the file is";
      const size_t downloads = Requests("GetFile");
      EXPECT_TRUE(ReadFile(m + "/" + c.now) == contents[c.name]);
      EXPECT_EQ(Requests("GetFile"), downloads) << "the copy in place is read";
    } else {
      EXPECT_TRUE(node->DownloadFailed);
      const auto notes = Notes();
      EXPECT_TRUE(std::none_of(notes.begin() + static_cast<std::ptrdiff_t>(notesBefore), notes.end(),
                               [](const auto& Note) { return Note.second == neDownloadError; }))
          << "a file that went needs no download notice";
    }
  }
  EXPECT_TRUE(s.Uploads().empty());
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

// An editor's safe-save puts new content in place of a document that another program
// holds open: the open handle keeps reading the document as it was, and the new content
// goes to the upload as the document's new version, whatever its size.
TEST_F(DriveGuardsTest, ASafeSaveKeepsOpenHandlesOnTheOldContentAndHandsOverAnySize) {
  if (HasFatalFailure()) return;
  enum class Style { StraightOver, AsideThenInPlace };
  struct Case {
    const char* name;
    Style style;
    std::string content;
  };
  const Case cases[] = {
      {"over-empty.txt", Style::StraightOver, ""},
      {"over-one.txt", Style::StraightOver, "x"},
      {"over-text.txt", Style::StraightOver, "brand new content"},
      {"aside-empty.txt", Style::AsideThenInPlace, ""},
      {"aside-one.txt", Style::AsideThenInPlace, "x"},
      {"aside-text.txt", Style::AsideThenInPlace, "brand new content"},
  };
  const std::string old = "old content";
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) ids[c.name] = svc->files().create_file(alice.id, 0, c.name, old);
  auto& s = Mount<TRecordingDrive>("S:");
  const std::string m = s.MountFolder();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = m + "/" + c.name;
    ASSERT_EQ(ReadFile(doc), old);
    // The read may end on the part file's bytes before the download renames it into place.
    ASSERT_TRUE(Eventually([&] { return LocalContent(cacheFolder + "/" + c.name) == old; }));
    // Another program holds the document open and has not read it yet.
    const int held = ::open(doc.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    if (c.style == Style::StraightOver) {
      // gedit, LibreOffice: a new file renamed over the document.
      ASSERT_TRUE(WriteFile(m + "/.goutputstream-X1", c.content));
      ASSERT_EQ(::rename((m + "/.goutputstream-X1").c_str(), doc.c_str()), 0);
    } else {
      // The document renamed to a temporary name, the new file renamed into its place.
      ASSERT_TRUE(WriteFile(m + "/~new0001.tmp", c.content));
      ASSERT_EQ(::rename(doc.c_str(), (m + "/~old0002.tmp").c_str()), 0);
      ASSERT_EQ(::rename((m + "/~new0001.tmp").c_str(), doc.c_str()), 0);
      const auto names = ListNames(m);
      EXPECT_EQ(std::count(names.begin(), names.end(), "~old0002.tmp"), 0) << "the document moved aside went";
    }
    EXPECT_EQ(ReadFile(doc), c.content);
    char buffer[64] = {};
    EXPECT_EQ(::pread(held, buffer, sizeof buffer, 0), static_cast<ssize_t>(old.size()));
    EXPECT_EQ(std::string(buffer), old) << "the held handle reads the document as it was";
    EXPECT_EQ(::close(held), 0);
    Eventually([&] {  // handed over on the release, which follows the close
      const auto uploads = s.Uploads();
      return !uploads.empty() && uploads.back().LocalName == cacheFolder + "/" + c.name;
    });
    const auto uploads = s.Uploads();
    EXPECT_TRUE(!uploads.empty() && uploads.back().LocalName == cacheFolder + "/" + c.name &&
                uploads.back().Id == std::to_string(ids[c.name]))
        << "the new content goes to the upload as the document's";
    EXPECT_TRUE(IsCacheFileChanged(cacheFolder + "/" + c.name));
  }
  EXPECT_EQ(Requests("doDeleteFile"), 0u);
}

// A file made on the drive exists nowhere else: its copy is marked from the create on,
// before any write, so the clean-up never takes it and a start hands it over.
TEST_F(DriveGuardsTest, ANewFileCarriesTheChangedMarkFromItsCreation) {
  if (HasFatalFailure()) return;
  auto& s = Mount<TRecordingDrive>("S:");
  const std::string path = s.MountFolder() + "/new.txt";
  const std::string copy = cacheFolder + "/new.txt";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsCacheFileChanged(copy)) << "marked while open, before a write";
  ASSERT_EQ(::close(fd), 0);
  // The drive ends: nothing holds the copy open any more.
  UnmountAll(DrivePointers(), flags);
  drives.clear();
  EXPECT_TRUE(IsCacheFileChanged(copy)) << "marked after its last close";
  // Ten hours on, with copies kept for none.
  EXPECT_TRUE(CleanCacheFolder(cacheFolder, 0, std::time(nullptr) + 10 * 3600, false).empty());
  EXPECT_TRUE(std::filesystem::exists(copy));
}

// A folder the server no longer has, still known to the system through an open handle:
// moving a file into it fails, and the file stays where it was.
TEST_F(DriveGuardsTest, AMoveIntoAFolderTheTreeNoLongerHasFails) {
  if (HasFatalFailure()) return;
  const int64_t gone = svc->files().create_folder(alice.id, 0, "gone");
  svc->files().create_file(alice.id, 0, "remote.txt", "on the server");
  auto& s = Mount<TRecordingDrive>("S:");
  const std::string m = s.MountFolder();
  ASSERT_TRUE(WriteFile(m + "/local.txt", "made here"));
  const int folder = ::open((m + "/gone").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  ASSERT_TRUE(svc->files().remove(gone));
  bool syncing = false;
  ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));

  for (const char* name : {"remote.txt", "local.txt"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(::renameat(AT_FDCWD, (m + "/" + name).c_str(), folder, name), -1);
    EXPECT_EQ(errno, ENOENT);
    const auto names = ListNames(m);
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << "the file stays where it was";
    EXPECT_TRUE(ReadFile(m + "/" + name).has_value());
  }
  ::close(folder);
  EXPECT_EQ(Requests("doMoveFiles"), 0u);
}

// rmdir of a folder listed longer ago than the refresh period lists it again first: a
// folder others filled meanwhile is never deleted with what they put in it.
TEST_F(DriveGuardsTest, RemovingAFolderWithAStaleListingListsItAgainFirst) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool filledMeanwhile;
  };
  const Case cases[] = {{"filled", true}, {"empty", false}};
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) ids[c.name] = svc->files().create_folder(alice.id, 0, c.name);
  auto& s = Mount<TRecordingDrive>("S:");
  const std::string m = s.MountFolder();
  for (const auto& c : cases) EXPECT_TRUE(ListNames(m + "/" + c.name).empty()) << c.name;
  for (const auto& c : cases)
    if (c.filledMeanwhile) svc->files().create_file(alice.id, ids[c.name], "theirs.txt", "someone else's");
  clock->Advance(std::chrono::seconds(options->FolderRefreshTimeout + 1));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const int result = ::rmdir((m + "/" + c.name).c_str());
    const auto item = svc->files().item(ids[c.name]);
    if (c.filledMeanwhile) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, ENOTEMPTY);
      EXPECT_TRUE(item.has_value() && !svc->files().in_trash(ids[c.name]));
      EXPECT_EQ(ListNames(m + "/" + c.name), std::vector<std::string>{"theirs.txt"});
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(!item.has_value() || svc->files().in_trash(ids[c.name]));
    }
  }
}

// A download the server refuses for the file's password asks for it again naming the
// document, never the part file the bytes go to, and the answer stays with the file.
TEST_F(DriveGuardsTest, ThePasswordQuestionOfADownloadNamesTheDocument) {
  if (HasFatalFailure()) return;
  const int64_t id = svc->files().create_file(alice.id, 0, "secret.txt", "sealed");
  ASSERT_TRUE(svc->files().set_file_password(id, "right"));
  std::mutex lock;  // guards asked
  std::vector<std::string> asked;
  SetFilePasswordHook([&](const std::string&, const std::string& FileName) {
    std::lock_guard guard(lock);
    asked.push_back(FileName);
    return TFilePasswordAnswer{true, "right", false};
  });
  auto& s = Mount<TRecordingDrive>("S:");
  const std::string path = s.MountFolder() + "/secret.txt";
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  {
    // A password that no longer fits (changed on the server since it was typed).
    std::lock_guard tree(s.FTreeLock);
    TCloudFilePtr node;
    ASSERT_TRUE(s.FindCloudFile("\\secret.txt", node));
    node->SetPassword("outdated");
  }
  EXPECT_EQ(ReadFile(path), "sealed");
  EXPECT_EQ(ReadFile(path), "sealed");
  SetFilePasswordHook(nullptr);
  std::lock_guard guard(lock);
  EXPECT_EQ(asked, std::vector<std::string>{"secret.txt"}) << "asked once, for the document";
}

}  // namespace
