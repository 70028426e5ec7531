// Upload reports against a mounted drive that hands its changed files to an upload window
// of this process: what a report may clear and what it may change in the tree.
#include "drive/drive_cache.h"
#include "drive/drive_upload_handoff.h"
#include "drive/tests/drive_content_fixture.h"
#include "platform/messages.h"
#include "platform/tests/process_test_support.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <atomic>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace msg = platform::messages;
using process_test::eventually;

namespace {

class UploadReportTest : public drive_test::DriveContentTest {
 protected:
  void SetUp() override {
    DriveContentTest::SetUp();
    if (HasFatalFailure()) return;
    uploads = std::make_unique<msg::Window>(kUploadsFormClass);
    uploads->on_copy_data([this](const msg::CopyData& Data) -> msg::LResult {
      if (Data.dw_data == msg::register_message(kFileWithdrawMessageName)) {
        ++withdrawals;
        return withdrawAnswer.load();
      }
      // What the upload program would read: the request and its file's bytes as taken.
      TUploadRequest request = ReadUploadRequest(Data.bytes);
      std::lock_guard lock(requestsLock);
      requests.push_back({request, LocalContent(request.LocalName)});
      ++received;
      return 1;
    });
    TUploadHandoff::TOptions o;
    o.FindUploader = [this]() -> msg::WindowHandle { return windowUp ? uploads->handle() : 0; };
    o.StartUploader = [](bool) { return false; };
    o.ShowError = [](const std::string&) {};
    o.RetryInterval = std::chrono::hours(1);
    handoff = std::make_shared<TUploadHandoff>(o);
  }

  void TearDown() override {
    DriveContentTest::TearDown();
    if (handoff) handoff->Stop();
  }

  TUploadDrive& MountUploading() {
    auto drive = std::make_unique<TUploadDrive>("S:", "", "", handoff, options);
    auto* raw = drive.get();
    drives.push_back(std::move(drive));
    EXPECT_TRUE(MountAll(DrivePointers(), flags));
    EXPECT_TRUE(raw->IsMounted());
    return *raw;
  }

  // What the upload program reports for the file at DrivePath ("\a.txt") once uploaded.
  static TItemInfo Report(const std::string& DrivePath, const std::string& Id, const std::string& Name,
                          size_t Size) {
    TItemInfo item;
    item.Id = Id;
    item.Name = Name;
    item.FullName = DrivePath;
    item.Kind = fkFile;
    item.Size = std::to_string(Size);
    // A server clock ahead: the time alone would let the report's size win.
    item.LastWriteTime = "2099-01-01 00:00:00";
    item.CreationTime = item.LastAccessTime = "2024-01-01 00:00:00";
    return item;
  }

  // The file's inode number as the drive answers it now (past the kernel's attributes).
  static uint64_t InodeOf(const std::string& Path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, Path.c_str(), AT_STATX_FORCE_SYNC, STATX_INO, &sx) != 0) return 0;
    return sx.stx_ino;
  }
  // The inode number a listing of Folder gives Name (0 when it lists no such entry).
  static uint64_t ListedInode(const std::string& Folder, const std::string& Name) {
    uint64_t number = 0;
    DIR* dir = ::opendir(Folder.c_str());
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir))
      if (Name == e->d_name) number = e->d_ino;
    ::closedir(dir);
    return number;
  }

  struct TTaken {
    TUploadRequest Request;
    std::string Content;
  };
  std::vector<TTaken> Taken() {
    std::lock_guard lock(requestsLock);
    return requests;
  }

  std::unique_ptr<msg::Window> uploads;
  std::atomic<bool> windowUp{true};
  std::atomic<int> withdrawAnswer{kWithdrawn};
  std::atomic<int> withdrawals{0};
  std::atomic<int> received{0};
  std::mutex requestsLock;  // guards requests
  std::vector<TTaken> requests;
  std::shared_ptr<TUploadHandoff> handoff;
};

// The report of an upload clears the copy's changed mark, and the node takes the server's
// size and time, only when nothing newer waits: a newer request still queued, or a write
// through a handle still open, keeps both.
TEST_F(UploadReportTest, AReportLeavesTheMarkAndTheSizeOfANewerChange) {
  if (HasFatalFailure()) return;
  enum class Newer { Nothing, QueuedRequest, OpenWrite };
  struct Case {
    const char* name;
    Newer newer;
  };
  const Case cases[] = {
      {"settled.txt", Newer::Nothing},
      {"open.txt", Newer::OpenWrite},
      {"queued.txt", Newer::QueuedRequest},  // last: its request stays queued
  };
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) ids[c.name] = svc->files().create_file(alice.id, 0, c.name, "server");
  auto& s = MountUploading();
  const std::string first = "first";
  const std::string second = "second, longer";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = s.MountFolder() + "/" + c.name;
    const std::string copy = cacheFolder + "/" + c.name;
    // The first change reaches the upload window.
    windowUp = true;
    const int before = received;
    ASSERT_TRUE(WriteFile(path, first));
    ASSERT_TRUE(eventually([&] { return received > before && handoff->Pending() == 0; }));
    ASSERT_TRUE(IsCacheFileChanged(copy));

    int open = -1;
    if (c.newer == Newer::QueuedRequest) {
      // A second change is queued while the upload window is away.
      windowUp = false;
      ASSERT_TRUE(WriteFile(path, second));
      // The close reaches the drive after close(2) returned.
      ASSERT_TRUE(eventually([&] { return handoff->Pending() == 1; }));
    } else if (c.newer == Newer::OpenWrite) {
      open = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(open, 0);
      ASSERT_EQ(::write(open, second.data(), second.size()), static_cast<ssize_t>(second.size()));
      ASSERT_EQ(::fsync(open), 0);
    }

    // The upload itself, as the upload program did it.
    ASSERT_TRUE(svc->files().write_content(ids[c.name], first));
    s.UploadReported(Report("\\" + std::string(c.name), std::to_string(ids[c.name]), c.name, first.size()));
    ASSERT_TRUE(s.FileSystem()->flush_notifications());

    const std::string expected = c.newer == Newer::Nothing ? first : second;
    EXPECT_EQ(IsCacheFileChanged(copy), c.newer != Newer::Nothing);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), expected.size());
    if (open >= 0) {
      EXPECT_EQ(::close(open), 0);
    }
    EXPECT_EQ(ReadFile(path), expected);
  }
}

// A listing asked for before an upload's report, and answered with the item as it was
// before the upload, leaves the node as the report made it. Here the server keeps whole
// seconds and the upload came within the second of the former content, so the stale
// listing carries the report's time with the former size: only the report's order in the
// tree tells them apart.
TEST_F(UploadReportTest, AListingAskedBeforeAReportLeavesTheReportedNodeAlone) {
  if (HasFatalFailure()) return;
  const std::string second = "2099-01-01 00:00:00";  // a server clock ahead of ours
  const int64_t id = svc->files().create_file(alice.id, 0, "report.txt", "server", second);
  auto& s = MountUploading();
  const std::string path = s.MountFolder() + "/report.txt";
  const std::string content = "the new content, longer than the server's";
  ASSERT_EQ(ReadFile(path), "server");
  ASSERT_TRUE(WriteFile(path, content));
  ASSERT_TRUE(eventually([&] { return received == 1 && handoff->Pending() == 0; }));

  // The next listing is answered from the server's state at once and held on its way back.
  struct THold {
    std::atomic<bool> Armed{true};
    std::promise<void> Answered, Release;
    std::shared_future<void> Released{Release.get_future().share()};
  };
  auto hold = std::make_shared<THold>();
  auto answered = hold->Answered.get_future();
  auto spec = *svc->functions().find("getFolderContents");
  spec.handler = [inner = spec.handler, hold](testservice::FunctionCall& call, testservice::Reply& reply) {
    inner(call, reply);
    if (!hold->Armed.exchange(false)) return;
    hold->Answered.set_value();
    hold->Released.wait();
  };
  svc->functions().add(spec);
  bool listed = false;
  std::thread lister([&] {
    bool syncing = false;
    listed = s.RefreshFolder(s.RootFolder(), true, syncing, {});
  });
  const bool held = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The upload lands within that second, and its report comes before the listing's answer.
  ASSERT_TRUE(svc->files().write_content(id, content));
  auto item = Report("\\report.txt", std::to_string(id), "report.txt", content.size());
  item.LastWriteTime = second;
  s.UploadReported(item);
  hold->Release.set_value();
  lister.join();
  ASSERT_TRUE(held) << "the listing never came";
  ASSERT_TRUE(listed);
  ASSERT_TRUE(s.FileSystem()->flush_notifications());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_FALSE(IsCacheFileChanged(cacheFolder + "/report.txt"));
}

// The node takes the name the report gives its item, with its cached copy; a name that is
// another file's stays that file's.
TEST_F(UploadReportTest, TheNodeTakesTheReportedNameWithItsCopy) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;      // on the drive
    const char* reported;  // in the report
    const char* shown;     // on the drive afterwards
  };
  const Case cases[] = {
      {"draft.txt", "final.txt", "final.txt"},
      {"Case.txt", "case.txt", "case.txt"},
      {"mine.txt", "taken.txt", "mine.txt"},
  };
  svc->files().create_file(alice.id, 0, "taken.txt", "another file");
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) ids[c.name] = svc->files().create_file(alice.id, 0, c.name, "server");
  auto& s = MountUploading();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = received;
    ASSERT_TRUE(WriteFile(s.MountFolder() + "/" + c.name, "edited"));
    ASSERT_TRUE(eventually([&] { return received > before && handoff->Pending() == 0; }));
    ASSERT_TRUE(svc->files().write_content(ids[c.name], "edited"));
    auto item = svc->files().item(ids[c.name]);
    ASSERT_TRUE(item.has_value());
    item->name = c.reported;
    if (std::string(c.reported) != "taken.txt") {
      ASSERT_TRUE(svc->files().update(*item));
    }
    TItemInfo report = Report("\\" + std::string(c.name), std::to_string(ids[c.name]), c.reported, 6);
    report.LastWriteTime = item->modified;
    s.UploadReported(report);
  }
  ASSERT_TRUE(s.FileSystem()->flush_notifications());
  const size_t downloads = Requests("GetFile");

  const auto names = ListNames(s.MountFolder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), c.shown), 1);
    if (std::string(c.shown) != c.name) {
      EXPECT_EQ(std::count(names.begin(), names.end(), c.name), 0);
    }
    EXPECT_EQ(ReadFile(s.MountFolder() + "/" + c.shown), "edited");
    EXPECT_EQ(LocalContent(cacheFolder + "/" + c.shown), "edited");
  }
  EXPECT_EQ(ReadFile(s.MountFolder() + "/taken.txt"), "another file");
  EXPECT_EQ(Requests("GetFile"), downloads + 1) << "only taken.txt is downloaded: the copies moved with their nodes";
}

// A file keeps its inode number for as long as it lives on the drive: made here, through
// its first upload's report (which gives it the remote id, its file index from then on)
// and a rename after it, and through a rename before any upload. stat and listings agree.
// An item the drive first sees with its id shows the id.
TEST_F(UploadReportTest, AFileKeepsItsInodeNumberThroughItsFirstUploadAndItsRenames) {
  if (HasFatalFailure()) return;
  const int64_t listedId = svc->files().create_file(alice.id, 0, "listed.txt", "server");
  auto& s = MountUploading();
  const std::string root = s.MountFolder();
  EXPECT_EQ(InodeOf(root + "/listed.txt"), static_cast<uint64_t>(listedId));
  EXPECT_EQ(ListedInode(root, "listed.txt"), static_cast<uint64_t>(listedId));

  const std::string content = "made on the drive";
  ASSERT_TRUE(WriteFile(root + "/new.txt", content));
  const uint64_t number = InodeOf(root + "/new.txt");
  ASSERT_NE(number, 0u);
  EXPECT_NE(number, static_cast<uint64_t>(listedId));
  EXPECT_EQ(ListedInode(root, "new.txt"), number);
  EXPECT_EQ(Xattr(root + "/new.txt", "user.velmo.fileindex"), "0");
  ASSERT_TRUE(eventually([&] {
    for (const auto& taken : Taken())
      if (taken.Request.DrivePath == "S:\\new.txt") return true;
    return false;
  }));

  // The upload, as the upload program made it: a new item, and its report.
  const int64_t id = svc->files().create_file(alice.id, 0, "new.txt", content);
  auto item = svc->files().item(id);
  ASSERT_TRUE(item.has_value());
  TItemInfo report = Report("\\new.txt", std::to_string(id), "new.txt", content.size());
  report.LastWriteTime = item->modified;
  s.UploadReported(report);
  ASSERT_TRUE(s.FileSystem()->flush_notifications());
  EXPECT_EQ(Xattr(root + "/new.txt", "user.velmo.fileindex"), std::to_string(id));
  EXPECT_EQ(InodeOf(root + "/new.txt"), number);
  EXPECT_EQ(ListedInode(root, "new.txt"), number);

  // Renamed once the server has it: the server's item takes the name, the file keeps its number.
  ASSERT_EQ(::rename((root + "/new.txt").c_str(), (root + "/final.txt").c_str()), 0);
  EXPECT_EQ(svc->files().item(id)->name, "final.txt");
  EXPECT_EQ(InodeOf(root + "/final.txt"), number);
  EXPECT_EQ(ListedInode(root, "final.txt"), number);
  EXPECT_EQ(Xattr(root + "/final.txt", "user.velmo.fileindex"), std::to_string(id));
  EXPECT_EQ(InodeOf(root + "/listed.txt"), static_cast<uint64_t>(listedId));

  // Renamed before any upload.
  ASSERT_TRUE(WriteFile(root + "/fresh.txt", "never uploaded"));
  const uint64_t fresh = InodeOf(root + "/fresh.txt");
  ASSERT_NE(fresh, 0u);
  EXPECT_NE(fresh, number);
  ASSERT_EQ(::rename((root + "/fresh.txt").c_str(), (root + "/moved.txt").c_str()), 0);
  EXPECT_EQ(InodeOf(root + "/moved.txt"), fresh);
  EXPECT_EQ(ListedInode(root, "moved.txt"), fresh);
}

// A report locks its document on the server when a lock file beside it pairs with it:
// "~$" + its name, or its name with whatever extension replaced by ".dwl".
TEST_F(UploadReportTest, AReportLocksTheDocumentALockFileBesideItPairsWith) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* document;
    const char* lock;
    bool locked;
  };
  const Case cases[] = {
      {"plan.dxf", "plan.dwl", true},
      {"drawing.dwg", "drawing.dwl", true},
      {"Model.DXF", "model.DWL", true},
      {"notes.txt", "other.dwl", false},
      {"plan.dxf.bak", "plan.dwl", false},
  };
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) {
    const int64_t parent = svc->files().create_folder(alice.id, 0, std::string("case-") + c.document);
    ids[c.document] = svc->files().create_file(alice.id, parent, c.document, "drawing");
  }
  auto& s = MountUploading();
  const std::string m = s.MountFolder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string folder = std::string("case-") + c.document;
    const int64_t id = ids[c.document];
    ASSERT_TRUE(ReadFile(m + "/" + folder + "/" + c.document).has_value());
    ASSERT_TRUE(WriteFile(m + "/" + folder + "/" + c.lock, "lock"));
    s.UploadReported(Report("\\" + folder + "\\" + c.document, std::to_string(id), c.document, 7));
    // The lock is asked for on the drive's worker: the report's intake does not wait for it.
    ASSERT_TRUE(s.WaitServerCalls(std::chrono::seconds(30)));
    EXPECT_EQ(svc->files().item(id)->locker, c.locked ? alice.id : "0");
  }
}

// A report that renames the item while the file is still open on the drive: the node and
// its copy take the new name, and the last close hands over the copy from there, with the
// writes made before and after the report.
TEST_F(UploadReportTest, TheLastCloseAfterAReportedNameHandsOverTheCopyFromItsNewPlace) {
  if (HasFatalFailure()) return;
  const int64_t id = svc->files().create_file(alice.id, 0, "draft.txt", "server");
  auto& s = MountUploading();
  const int fd = ::open((s.MountFolder() + "/draft.txt").c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "before ", 7), 7);
  ASSERT_EQ(::fsync(fd), 0);

  // An earlier save's upload stored the item as final.txt.
  TItemInfo report = Report("\\draft.txt", std::to_string(id), "final.txt", 6);
  report.LastWriteTime = "2024-01-01 00:00:00";
  s.UploadReported(report);
  ASSERT_TRUE(s.FileSystem()->flush_notifications());
  EXPECT_EQ(LocalContent(cacheFolder + "/final.txt"), "before ");
  EXPECT_FALSE(std::filesystem::exists(cacheFolder + "/draft.txt"));

  ASSERT_EQ(::pwrite(fd, "after", 5, 7), 5);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(eventually([&] { return !Taken().empty() && handoff->Pending() == 0; }));
  const auto taken = Taken().back();
  EXPECT_EQ(taken.Request.LocalName, cacheFolder + "/final.txt");
  EXPECT_EQ(taken.Request.DrivePath, "S:\\final.txt");
  EXPECT_EQ(taken.Request.FileId, std::to_string(id));
  EXPECT_EQ(taken.Content, "before after");
  EXPECT_TRUE(IsCacheFileChanged(cacheFolder + "/final.txt"));
}

// A file whose item the server no longer has while it is open with changes not sent yet:
// the listing takes the item out of the tree, and the last close hands the copy over as a
// new file in its folder, at once, not at the next start. The copy keeps its mark until then.
TEST_F(UploadReportTest, AFileAListingRemovesWhileItHoldsUnsentChangesIsHandedOverAtItsLastClose) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool secondHandle;  // another handle of the file closes first
  };
  const Case cases[] = {{"gone.txt", false}, {"gone-twice.txt", true}};
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) ids[c.name] = svc->files().create_file(alice.id, 0, c.name, "server");
  auto& s = MountUploading();
  std::map<std::string, std::pair<int, int>> handles;
  for (const auto& c : cases) {
    const std::string path = s.MountFolder() + "/" + c.name;
    const int fd = ::open(path.c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::write(fd, "unsent ", 7), 7);
    const int other = c.secondHandle ? ::open(path.c_str(), O_RDONLY) : -1;
    handles[c.name] = {fd, other};
    ASSERT_TRUE(svc->files().remove(ids[c.name]));
  }
  bool syncing = false;
  ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));
  ASSERT_TRUE(s.FileSystem()->flush_notifications());
  ASSERT_EQ(received, 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = cacheFolder + "/" + c.name;
    auto [fd, other] = handles[c.name];
    ASSERT_EQ(::pwrite(fd, "edits", 5, 7), 5);
    if (other >= 0) {
      ASSERT_EQ(::close(other), 0);
    }
    EXPECT_TRUE(IsCacheFileChanged(copy));
    const size_t before = Taken().size();
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(eventually([&] { return Taken().size() > before && handoff->Pending() == 0; }));
    const auto taken = Taken().back();
    EXPECT_EQ(taken.Request.LocalName, copy);
    EXPECT_EQ(taken.Request.DrivePath, std::string("S:\\") + c.name);
    EXPECT_EQ(taken.Request.FileId, "") << "the server's item is gone: a new file";
    EXPECT_EQ(taken.Request.ParentId, "0");
    EXPECT_EQ(taken.Content, "unsent edits");
    EXPECT_TRUE(IsCacheFileChanged(copy));
    EXPECT_EQ(ReadFile(s.MountFolder() + "/" + c.name), "unsent edits");
  }
  EXPECT_EQ(Taken().size(), 2u) << "one hand-over for each file";
}

}  // namespace

// The report's intake never waits for the server: the lock it asks for is asked on the
// drive's worker, while the server takes its time to answer.
TEST_F(UploadReportTest, AReportReturnsWhileTheLockItAsksForWaitsForTheServer) {
  if (HasFatalFailure()) return;
  const int64_t parent = svc->files().create_folder(alice.id, 0, "slow-lock");
  const int64_t id = svc->files().create_file(alice.id, parent, "plan.dxf", "drawing");
  auto& s = MountUploading();
  const std::string m = s.MountFolder();
  ASSERT_TRUE(ReadFile(m + "/slow-lock/plan.dxf").has_value());
  ASSERT_TRUE(WriteFile(m + "/slow-lock/plan.dwl", "lock"));
  svc->faults().add("lockFile", {testservice::Fault::stall_until_released()});
  const auto started = std::chrono::steady_clock::now();
  s.UploadReported(Report("\\slow-lock\\plan.dxf", std::to_string(id), "plan.dxf", 7));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the intake waited for the server";
  ASSERT_TRUE(eventually([&] { return !svc->log().entries_for("lockFile").empty(); }, std::chrono::seconds(30)));
  svc->release_stalls();
  ASSERT_TRUE(s.WaitServerCalls(std::chrono::seconds(30)));
  EXPECT_EQ(svc->files().item(id)->locker, alice.id);
}

// A rename that waits for an upload whose completion went out waits before the file system
// locks the file: requests through the file's open handles (a read, the release of a
// close), which those locks keep waiting, go on meanwhile.
TEST_F(UploadReportTest, TheFilesHandlesAreServedWhileItsRenameWaitsForAnUploadThatSentItsCompletion) {
  if (HasFatalFailure()) return;
  const int64_t id = svc->files().create_file(alice.id, 0, "held.txt", "server");
  auto& s = MountUploading();
  const std::string path = s.MountFolder() + "/held.txt";
  const int before = received;
  ASSERT_TRUE(WriteFile(path, "saved"));
  ASSERT_TRUE(eventually([&] { return received > before && handoff->Pending() == 0; }));
  const int open = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(open, 0);

  // The upload program answers that the upload's completion went out: the rename waits
  // for its report.
  withdrawAnswer = kWithdrawRunning;
  auto renamed = std::async(std::launch::async, [&] { return ::rename(path.c_str(), (s.MountFolder() + "/moved.txt").c_str()); });
  ASSERT_TRUE(eventually([&] { return withdrawals > 0; }));
  auto read = std::async(std::launch::async, [&] {
    char buffer[16] = {};
    return std::string(buffer, std::max<ssize_t>(0, ::pread(open, buffer, sizeof buffer, 0)));
  });
  const bool readInTime = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(readInTime) << "a read through an open handle waited for the rename's wait";
  EXPECT_EQ(renamed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the rename did not wait for the report";

  // The report comes: the rename goes on by the item's id.
  ASSERT_TRUE(svc->files().write_content(id, "saved"));
  s.UploadReported(Report("\\held.txt", std::to_string(id), "held.txt", 5));
  EXPECT_EQ(renamed.get(), 0);
  EXPECT_EQ(read.get(), "saved");
  EXPECT_EQ(::close(open), 0);
  auto items = svc->files().children(alice.id, 0);
  ASSERT_TRUE(items);
  std::set<std::string> names;
  for (const auto& item : *items) names.insert(item.name);
  EXPECT_TRUE(names.count("moved.txt")) << "the server item was not renamed";
  EXPECT_FALSE(names.count("held.txt"));
}
