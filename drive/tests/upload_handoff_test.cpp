// The hand-off queue against a window of the upload program's class in this process: a
// request the window refuses or cannot get is tried again until taken, the launch
// failure box comes once for a run of failures, "NoWindow" follows the setting; the
// temporary copies of editors that keep their files open.
#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "drive/drive_cache.h"
#include "drive/drive_upload_handoff.h"
#include "platform/fskit.h"
#include "platform/messages.h"
#include "platform/tests/fskit_test_util.h"
#include "platform/tests/memory_provider.h"
#include "platform/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
namespace msg = platform::messages;
using process_test::eventually;

namespace {

}  // namespace

TEST(UploadHandoff, TemporaryCopyNamesCarryTheLocalSecond) {
  std::tm t {};
  t.tm_year = 124, t.tm_mon = 0, t.tm_mday = 31, t.tm_hour = 9, t.tm_min = 30, t.tm_sec = 15, t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  struct Case {
    const char* name;
    const char* copy;
  } cases[] = {{"Budget.xlsx", "Budget_240131093015.xlsx"},
               {"a.b.docx", "a.b_240131093015.docx"},
               {"readme", "readme_240131093015"},
               {".hidden", ".hidden_240131093015"}};
  for (const auto& c : cases) EXPECT_EQ(TemporaryCopyName(c.name, when), c.copy) << c.name;
}

TEST(UploadHandoff, TemporaryCopiesArePrivateWholeAndReplaceACopyOfTheSameSecond) {
  const std::string source = process_test::test_root() + "/Budget.xlsx";
  std::ofstream(source) << "first";
  const std::time_t now = std::time(nullptr);
  const std::string copy = MakeTemporaryCopy(source, now);
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(fs::path(copy).parent_path(), fs::path(TempFolder()).lexically_normal().parent_path());
  EXPECT_EQ(process_test::read_file(copy), "first");
  struct stat st {};
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // It keeps the file's time, which its upload carries.
  const timespec set[2] = {{1609459200, 0}, {1609459200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), set, 0), 0);
  const std::string timed = MakeTemporaryCopy(source, now + 1);
  ASSERT_EQ(::lstat(timed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1609459200);
  fs::remove(timed);
  // A link where the copy goes is replaced, never followed.
  const std::string outside = process_test::test_root() + "/outside";
  std::ofstream(outside) << "untouched";
  fs::remove(copy);
  fs::create_symlink(outside, copy);
  std::ofstream(source) << "second";
  EXPECT_EQ(MakeTemporaryCopy(source, now), copy);
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(process_test::read_file(copy), "second");
  EXPECT_EQ(process_test::read_file(outside), "untouched");
}

// A file system may take a chmod that narrows a folder's mode and keep the mode it had
// (the kit's own mounts do: a mount serves its owner alone). A temporary folder there
// stays open to other users however often it is made private, so it takes no copy.
TEST(UploadHandoff, ATemporaryFolderOthersCanEnterTakesNoCopy) {
  fskit_test::watch_test_mounts();
  fskit_test::MemoryProvider provider;
  platform::fskit::FileSystem kit(provider);
  platform::fskit::MountOptions options;
  options.mount_folder = process_test::test_root() + "/keeps-modes";
  options.fs_name = "K:;Velmo;test-K";
  kit.mount(options);
  const std::string source = process_test::test_root() + "/Plan.docx";
  std::ofstream(source) << "plan";
  const std::string former_cache = std::getenv("XDG_CACHE_HOME");
  ::setenv("XDG_CACHE_HOME", (options.mount_folder + "/cache").c_str(), 1);
  const std::string folder = TempFolder();
  struct stat st {};
  const bool open_to_others = ::lstat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
  const std::string copy = MakeTemporaryCopy(source, std::time(nullptr));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  ::setenv("XDG_CACHE_HOME", former_cache.c_str(), 1);
  kit.unmount();
  ASSERT_TRUE(open_to_others) << "the folder became private: nothing is tested";
  EXPECT_EQ(copy, "");
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(UploadHandoff, ARequestIsTriedAgainUntilTheUploadWindowTakesIt) {
  std::atomic<int> answer{0}, received{0}, starts{0}, boxes{0};
  std::atomic<bool> windowUp{false}, hide{false};
  std::string lastBytes;
  std::uintptr_t lastKind = 0;
  std::mutex lock;  // guards lastBytes and lastKind
  msg::Window uploads(kUploadsFormClass);
  uploads.on_copy_data([&](const msg::CopyData& Data) -> msg::LResult {
    std::lock_guard guard(lock);
    ++received;
    lastBytes = Data.bytes;
    lastKind = Data.dw_data;
    return answer.load();
  });

  TUploadHandoff::TOptions options;
  options.FindUploader = [&]() -> msg::WindowHandle { return windowUp ? uploads.handle() : 0; };
  options.StartUploader = [&](bool Visible) {
    EXPECT_EQ(Visible, !hide.load());
    ++starts;
    return false;
  };
  options.ShowError = [&](const std::string& Text) {
    EXPECT_EQ(Text, "Could not launch the Velmo Drive Uploader application.");
    ++boxes;
  };
  options.HideUploadWindow = [&] { return hide.load(); };
  options.RetryInterval = std::chrono::milliseconds(50);
  TUploadHandoff handoff(options);

  TUploadHandoff::TItem item;
  item.Request = {"", "42", "/cache/a.txt", "S:\\a.txt", "", ""};
  handoff.Queue(item);
  // No upload program: started, not found, one box however often it is tried.
  ASSERT_TRUE(eventually([&] { return starts >= 3; }));
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(handoff.Pending(), 1u);

  // The window refuses (answer 0): the request stays.
  windowUp = true;
  ASSERT_TRUE(eventually([&] { return received >= 2; }));
  EXPECT_EQ(handoff.Pending(), 1u);
  EXPECT_EQ(handoff.Delivered(), 0u);

  // A newer request for the same file takes the waiting one's place; the hidden setting
  // sends the "NoWindow" kind.
  hide = true;
  item.Request.FileId = "7";
  handoff.Queue(item);
  answer = 1;
  // The window answers on this thread: wait while processing its messages.
  ASSERT_TRUE(eventually([&] { return handoff.Pending() == 0; }));
  EXPECT_GE(handoff.Delivered(), 1u);
  std::lock_guard guard(lock);
  TUploadRequest sent = ReadUploadRequest(lastBytes);
  // Each request carries the number of its save, newer for the newer request.
  EXPECT_FALSE(sent.Save.empty());
  sent.Save.clear();
  EXPECT_EQ(sent, (TUploadRequest{"7", "42", "/cache/a.txt", "S:\\a.txt", "", ""}));
  EXPECT_EQ(lastKind, msg::register_message(kFileMessageNoWindowName));
  handoff.Stop();
}

// The upload program took a request and ended before reporting it (killed, crashed): it
// is started again, until the report comes; not while it was asked to close.
TEST(UploadHandoff, AnUploadProgramThatEndsWithRequestsNotReportedIsStartedAgain) {
  std::atomic<int> starts{0};
  std::atomic<bool> windowUp{true}, wanted{true};
  msg::Window uploads(kUploadsFormClass);
  uploads.on_copy_data([&](const msg::CopyData&) -> msg::LResult { return 1; });

  TUploadHandoff::TOptions options;
  options.FindUploader = [&]() -> msg::WindowHandle { return windowUp ? uploads.handle() : 0; };
  options.StartUploader = [&](bool) {
    ++starts;
    return true;
  };
  options.UploaderWanted = [&] { return wanted.load(); };
  options.RetryInterval = std::chrono::milliseconds(50);
  TUploadHandoff handoff(options);

  const std::string copy = process_test::test_root() + "/copy.txt";
  std::ofstream(copy) << "changed";
  TUploadHandoff::TItem item;
  item.Request = {"", "42", copy, "S:\\copy.txt", "", ""};
  item.ChangedCopy = copy;
  handoff.Queue(item);
  ASSERT_TRUE(eventually([&] { return handoff.Delivered() == 1; }));
  EXPECT_EQ(starts, 0);

  // Asked to close: gone, and left so.
  wanted = false;
  windowUp = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(starts, 0);

  // Gone without being asked: started again, and again while it stays away.
  wanted = true;
  ASSERT_TRUE(eventually([&] { return starts >= 2; }));

  // Once the upload is reported, nothing keeps it running.
  handoff.Reported(nullptr, nullptr, copy, {});
  handoff.Settle(copy, {});
  const int before = starts;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(starts, before + 1);  // one check may have been under way
  const int settled = starts;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(starts, settled);
  handoff.Stop();
}

namespace {

// The upload program's window in this process: takes requests, answers withdrawals as
// told, and records both.
struct FakeUploads {
  FakeUploads() : window(kUploadsFormClass) {
    window.on_copy_data([this](const msg::CopyData& Data) -> msg::LResult {
      std::lock_guard guard(lock);
      if (Data.dw_data == msg::register_message(kFileWithdrawMessageName)) {
        TStringSequenceReader reader(Data.bytes);
        withdrawn.push_back(reader.ReadString());
        return withdrawAnswer.load();
      }
      requests.push_back(ReadUploadRequest(Data.bytes));
      if (onRequest) onRequest(requests.back());
      return 1;
    });
  }
  std::vector<TUploadRequest> Requests() {
    std::lock_guard guard(lock);
    return requests;
  }
  std::vector<std::string> Withdrawn() {
    std::lock_guard guard(lock);
    return withdrawn;
  }
  TUploadHandoff::TOptions Options() {
    TUploadHandoff::TOptions options;
    options.FindUploader = [this]() -> msg::WindowHandle { return up ? window.handle() : 0; };
    options.StartUploader = [this](bool) {
      ++starts;
      return false;
    };
    options.UploaderWanted = [] { return true; };
    options.RetryInterval = std::chrono::milliseconds(50);
    options.HoldWait = std::chrono::seconds(20);
    return options;
  }

  msg::Window window;
  std::function<void(const TUploadRequest&)> onRequest;  // before the answer; set before requests come
  std::atomic<int> withdrawAnswer{kWithdrawn};
  std::atomic<int> starts{0};
  std::atomic<bool> up{true};
  std::mutex lock;  // guards requests and withdrawn
  std::vector<TUploadRequest> requests;
  std::vector<std::string> withdrawn;
};

std::string MarkedCopy(const std::string& Name, const std::string& Content) {
  const std::string copy = process_test::test_root() + "/" + Name;
  std::ofstream(copy) << Content;
  const int fd = ::open(copy.c_str(), O_RDONLY);
  MarkCacheFileChanged(fd, copy);
  ::close(fd);
  return copy;
}

TUploadHandoff::TItem ItemFor(const std::string& Copy, const std::string& DrivePath) {
  TUploadHandoff::TItem item;
  item.Request = {"", "42", Copy, DrivePath, "", ""};
  item.ChangedCopy = Copy;
  return item;
}

}  // namespace

// The mark goes only with the report of an upload of the newest save; a report of an
// older save, or of a request that ended without an upload, leaves it; every report
// ends what it names, so nothing counts as outstanding afterwards.
TEST(UploadHandoff, TheMarkGoesWithTheUploadOfTheNewestSaveOnly) {
  FakeUploads uploads;
  TUploadHandoff handoff(uploads.Options());
  const std::string copy = MarkedCopy("saved.txt", "two saves");
  handoff.Queue(ItemFor(copy, "S:\\saved.txt"));
  ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 1; }));
  handoff.Queue(ItemFor(copy, "S:\\saved.txt"));
  // Taken once the delivery has its answer, after the window saw the request.
  ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 2 && handoff.Delivered() == 2; }));
  ASSERT_TRUE(handoff.WaitIdle(std::chrono::seconds(10)));
  const auto requests = uploads.Requests();
  const std::string first = requests[0].Save, second = requests[1].Save;
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  EXPECT_EQ(handoff.Outstanding(), 1u);

  handoff.Reported(nullptr, nullptr, copy, {first, true});
  handoff.Settle(copy, {first, true});
  EXPECT_TRUE(IsCacheFileChanged(copy)) << "the second save is not on the server";
  handoff.Reported(nullptr, nullptr, copy, {second, false});
  handoff.Settle(copy, {second, false});
  EXPECT_TRUE(IsCacheFileChanged(copy)) << "refused or removed: not on the server";
  EXPECT_EQ(handoff.Outstanding(), 0u) << "every request ended";
  EXPECT_FALSE(handoff.RecordOf(copy));

  // A later upload of it (a retry of the failed item) clears the mark.
  handoff.Reported(nullptr, nullptr, copy, {second, true});
  handoff.Settle(copy, {second, true});
  EXPECT_FALSE(IsCacheFileChanged(copy));
  handoff.Stop();
}

// A report that reaches a new run before its start-up scan finds no record of its copy:
// it clears the mark only when the copy holds the very save it names. A former run's
// report of an older save, one after which an open file wrote, or one that names no save
// leaves the mark, and the scan hands the newer content over.
TEST(UploadHandoff, AFormerRunsReportClearsTheMarkOnlyOfTheSaveItNames) {
  FakeUploads uploads;
  const std::string copy = MarkedCopy("former.txt", "saved twice");
  std::string older, newer;
  {
    // The former run: its first save was taken, its second not before it ended.
    TUploadHandoff former(uploads.Options());
    former.Queue(ItemFor(copy, "S:\\former.txt"));
    ASSERT_TRUE(eventually([&] { return former.Delivered() == 1; }));
    uploads.up = false;
    former.Queue(ItemFor(copy, "S:\\former.txt"));
    const auto record = former.RecordOf(copy);
    ASSERT_TRUE(record);
    older = uploads.Requests().at(0).Save;
    newer = std::to_string(record->Newest);
    ASSERT_NE(older, newer);
    former.Stop();
  }
  uploads.up = true;
  TUploadHandoff handoff(uploads.Options());
  struct Case {
    const char* what;
    std::string save;
    bool clears;
  } cases[] = {
      {"the report of the older save", older, false},
      {"a report that names no save", "", false},
      {"the report of the newest save", newer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(IsCacheFileChanged(copy));
    EXPECT_FALSE(handoff.Reported(nullptr, nullptr, copy, {c.save, true}));
    handoff.Settle(copy, {c.save, true});
    EXPECT_EQ(IsCacheFileChanged(copy), !c.clears);
  }
  // Written again after a hand-over named the save: that save no longer covers the copy.
  const std::string again = MarkedCopy("written.txt", "written after its hand-over");
  {
    TUploadHandoff former(uploads.Options());
    former.Queue(ItemFor(again, "S:\\written.txt"));
    ASSERT_TRUE(eventually([&] { return former.Delivered() == 1; }));
    former.Stop();
  }
  const std::string save = std::to_string(ChangedCopySave(again));
  ASSERT_NE(save, "0");
  const int fd = ::open(again.c_str(), O_RDWR);
  MarkCacheFileChanged(fd, again);
  ::close(fd);
  handoff.Reported(nullptr, nullptr, again, {save, true});
  EXPECT_TRUE(IsCacheFileChanged(again)) << "the write after the hand-over is not on the server";
  handoff.Stop();
}

// The upload program may store a file and report it before its answer to the request
// reaches the drive (a busy drive): that report still clears the mark, and nothing stays
// outstanding.
TEST(UploadHandoff, AReportThatComesBeforeTheAnswerToItsRequestClearsTheMark) {
  FakeUploads uploads;
  TUploadHandoff handoff(uploads.Options());
  const std::string copy = MarkedCopy("quick.txt", "stored at once");
  uploads.onRequest = [&](const TUploadRequest& Request) {
    handoff.Reported(nullptr, nullptr, copy, {Request.Save, true});
    handoff.Settle(copy, {Request.Save, true});
  };
  handoff.Queue(ItemFor(copy, "S:\\quick.txt"));
  ASSERT_TRUE(eventually([&] { return handoff.Delivered() == 1; }));
  ASSERT_TRUE(handoff.WaitIdle(std::chrono::seconds(10)));
  EXPECT_FALSE(IsCacheFileChanged(copy)) << "the mark stayed: the copy would go up again at the next start";
  EXPECT_EQ(handoff.Outstanding(), 0u);
  EXPECT_FALSE(handoff.RecordOf(copy));
  handoff.Stop();
}

// The first upload of a new file that changed meanwhile reports its item with more to
// follow: nothing ends with it, so a hold still takes back or waits for the next upload,
// and the mark goes only with the report of that one.
TEST(UploadHandoff, AReportThatMoreFollowsEndsNothing) {
  FakeUploads uploads;
  TUploadHandoff handoff(uploads.Options());
  const std::string copy = MarkedCopy("more.txt", "changed during its upload");
  handoff.Queue(ItemFor(copy, "S:\\more.txt"));
  ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 1 && handoff.Delivered() == 1; }));
  const std::string taken = uploads.Requests()[0].Save;

  EXPECT_FALSE(handoff.Reported(nullptr, nullptr, copy, {taken, true, true}, "77"));
  handoff.Settle(copy, {taken, true, true});
  EXPECT_TRUE(IsCacheFileChanged(copy)) << "the newer content is not on the server";
  EXPECT_EQ(handoff.Outstanding(), 1u);

  uploads.withdrawAnswer = kWithdrawRunning;
  auto held = std::async(std::launch::async, [&] { return handoff.Hold(copy, false); });
  ASSERT_TRUE(eventually([&] { return uploads.Withdrawn().size() == 1; }));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  handoff.Reported(nullptr, nullptr, copy, {taken, true, false}, "77");
  handoff.Settle(copy, {taken, true, false});
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto copies = held.get();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies[0].Running);
  EXPECT_FALSE(IsCacheFileChanged(copy));
  handoff.Release(copies, TUploadHandoff::THoldEnd::Deleted);
  EXPECT_EQ(handoff.Outstanding(), 0u);
  handoff.Stop();
}

// The upload program answers "running" while the id of the item an upload stored is on its
// way: once that report is here the hold asks again, and takes back the next upload, which
// has not begun storing, instead of waiting for it.
TEST(UploadHandoff, AHoldAsksAgainOnceTheIdOfTheStoredItemArrived) {
  FakeUploads uploads;
  TUploadHandoff handoff(uploads.Options());
  const std::string copy = MarkedCopy("asked-again.txt", "changed during its upload");
  handoff.Queue(ItemFor(copy, "S:\\asked-again.txt"));
  ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 1 && handoff.Delivered() == 1; }));
  const std::string taken = uploads.Requests()[0].Save;

  uploads.withdrawAnswer = kWithdrawRunning;
  auto held = std::async(std::launch::async, [&] { return handoff.Hold(copy, false); });
  ASSERT_TRUE(eventually([&] { return uploads.Withdrawn().size() == 1; }));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  uploads.withdrawAnswer = kWithdrawn;
  EXPECT_FALSE(handoff.Reported(nullptr, nullptr, copy, {taken, true, true}, "77"));
  handoff.Settle(copy, {taken, true, true});
  // Far within the hold's wait (20 s). (The window answers while the test waits here.)
  ASSERT_TRUE(eventually([&] { return held.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                         std::chrono::seconds(5)));
  const auto copies = held.get();
  EXPECT_EQ(uploads.Withdrawn().size(), 2u);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies[0].Running);
  EXPECT_TRUE(copies[0].Unsent) << "the newer content was taken back, not uploaded";
  handoff.Release(copies, TUploadHandoff::THoldEnd::Deleted);
  EXPECT_EQ(handoff.Outstanding(), 0u);
  handoff.Stop();
}

// A copy a former run left changed has no record of this run: the upload program may still
// hold it, and while it answers "running" (its report waits to be sent) the hold asks
// again now and then, never in a loop, and ends as soon as the copy is given back.
TEST(UploadHandoff, AHoldOfACopyAFormerRunLeftAsksAgainNowAndThen) {
  FakeUploads uploads;
  TUploadHandoff handoff(uploads.Options());
  const std::string copy = MarkedCopy("former-run.txt", "changed before the restart");
  uploads.withdrawAnswer = kWithdrawRunning;
  auto held = std::async(std::launch::async, [&] { return handoff.Hold(copy, false); });
  eventually([] { return false; }, std::chrono::milliseconds(600));
  const std::size_t asked = uploads.Withdrawn().size();
  EXPECT_GE(asked, 2u) << "asked once only";
  EXPECT_LE(asked, 30u) << "asked in a loop";
  uploads.withdrawAnswer = kWithdrawn;
  ASSERT_TRUE(eventually([&] { return held.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                         std::chrono::seconds(2)));
  const auto copies = held.get();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies[0].Running);
  EXPECT_TRUE(copies[0].Unsent);
  handoff.Release(copies, TUploadHandoff::THoldEnd::Deleted);
  handoff.Stop();
}

// A hold keeps the item's waiting requests back, takes back what the upload program has
// not started, and waits for a running upload's report; how it ends decides what goes.
TEST(UploadHandoff, AHoldTakesRequestsBackAndWaitsForTheRunningUpload) {
  FakeUploads uploads;
  auto options = uploads.Options();
  TUploadHandoff handoff(options);
  const std::string copy = MarkedCopy("held.txt", "content");
  handoff.Queue(ItemFor(copy, "S:\\held.txt"));
  ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 1 && handoff.Delivered() == 1; }));
  const std::string taken = uploads.Requests()[0].Save;

  // Running: the hold waits until the report comes.
  uploads.withdrawAnswer = kWithdrawRunning;
  auto held = std::async(std::launch::async, [&] { return handoff.Hold(copy, false); });
  ASSERT_TRUE(eventually([&] { return !uploads.Withdrawn().empty(); }));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // A save that comes during the hold waits for its end.
  handoff.Queue(ItemFor(copy, "S:\\held.txt"));
  uploads.withdrawAnswer = kWithdrawn;
  handoff.Reported(nullptr, nullptr, copy, {taken, true});
  handoff.Settle(copy, {taken, true});
  ASSERT_TRUE(eventually([&] { return held.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  const auto copies = held.get();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies[0].Running);
  EXPECT_TRUE(copies[0].Unsent) << "the save during the hold";
  eventually([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(uploads.Requests().size(), 1u) << "nothing is delivered while held";

  // Put back (the rename failed): the held save goes as it was.
  handoff.Release(copies, TUploadHandoff::THoldEnd::PutBack);
  ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 2 && handoff.Delivered() == 2; }));
  EXPECT_EQ(uploads.Requests()[1].LocalName, copy);

  // Deleted: what the upload program holds goes back, and nothing more is sent.
  const auto again = handoff.Hold(copy, false);
  EXPECT_EQ(uploads.Withdrawn().back(), copy);
  handoff.Queue(ItemFor(copy, "S:\\held.txt"));
  handoff.Release(again, TUploadHandoff::THoldEnd::Deleted);
  eventually([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(uploads.Requests().size(), 2u);
  EXPECT_EQ(handoff.Outstanding(), 0u);
  handoff.Stop();
}

// An upload that outlives the hold's wait stores an item the user no longer has when the
// copy was deleted, or moved while the item had no id (a second item at the old place):
// that item goes, when its report comes, or at the release when the report came first.
// A later save of a file at that path never loses its item to it, also when the report of
// the upload that outlived the hold never comes (the upload program was killed first).
TEST(UploadHandoff, AnUploadThatOutlivesTheHoldTakesAwayTheItemTheUserNoLongerHas) {
  struct TCase {
    const char* Name;
    TUploadHandoff::THoldEnd End;
    bool Stray;
    bool ReportFirst;  // the report comes between the wait's end and the release
    bool DeletedAtReport;
    bool DeletedAtRelease;
    bool Lost = false;  // its report never comes
  };
  using End = TUploadHandoff::THoldEnd;
  const TCase cases[] = {
      {"deleted, reported later", End::Deleted, false, false, true, false},
      {"deleted, reported first", End::Deleted, false, true, false, true},
      {"moved without id, reported later", End::Moved, true, false, true, false},
      {"moved without id, reported first", End::Moved, true, true, false, true},
      {"moved with its id", End::Moved, false, false, false, false},
      {"moved with its id, reported first", End::Moved, false, true, false, false},
      {"deleted, its report lost", End::Deleted, false, false, false, false, true},
      {"moved without id, its report lost", End::Moved, true, false, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeUploads uploads;
    auto options = uploads.Options();
    options.HoldWait = std::chrono::milliseconds(150);
    TUploadHandoff handoff(options);
    const std::string copy = MarkedCopy("outlived" + std::to_string(++n) + ".txt", "content");
    handoff.Queue(ItemFor(copy, "S:\\outlived.txt"));
    ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 1 && handoff.Delivered() == 1; }));
    const std::string taken = uploads.Requests()[0].Save;

    uploads.withdrawAnswer = kWithdrawRunning;
    auto held = handoff.Hold(copy, false);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(held[0].Running) << "the wait ended before the report";
    held[0].Stray = c.Stray;
    auto report = [&] {
      const bool deleteIt = handoff.Reported(nullptr, nullptr, copy, {taken, true}, "77");
      handoff.Settle(copy, {taken, true});
      return deleteIt;
    };
    bool deletedAtReport = false;
    if (c.ReportFirst) deletedAtReport = report();
    const auto now = handoff.Release(held, c.End);
    if (!c.ReportFirst && !c.Lost) deletedAtReport = report();
    EXPECT_EQ(deletedAtReport, c.DeletedAtReport);
    EXPECT_EQ(now, c.DeletedAtRelease ? std::vector<std::string>{"77"} : std::vector<std::string>{});

    // A new file saved under the same path later: its upload's report deletes nothing.
    uploads.withdrawAnswer = kWithdrawn;
    handoff.Queue(ItemFor(copy, "S:\\outlived.txt"));
    ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 2 && handoff.Delivered() == 2; }));
    const std::string later = uploads.Requests()[1].Save;
    EXPECT_FALSE(handoff.Reported(nullptr, nullptr, copy, {later, true}, "78"));
    handoff.Settle(copy, {later, true});
    handoff.Stop();
  }
}

// An upload program that does not answer a withdrawal, or that is not running (it resumes
// its saved queue when it starts again), may still store the file: the request stays
// outstanding, nobody waits for it, and what its report says it stored goes with a delete
// made meanwhile.
TEST(UploadHandoff, AWithdrawalNobodyAnsweredIsNotTakenForGivenBack) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "the upload program is silent" : "the upload program is not running");
    FakeUploads uploads;
    TUploadHandoff handoff(uploads.Options());
    const std::string copy = MarkedCopy(running ? "unanswered.txt" : "ended.txt", "content");
    handoff.Queue(ItemFor(copy, "S:\\unanswered.txt"));
    ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 1 && handoff.Delivered() == 1; }));
    const std::string taken = uploads.Requests()[0].Save;

    uploads.withdrawAnswer = 0;
    uploads.up = running;
    const auto started = std::chrono::steady_clock::now();
    const auto held = handoff.Hold(copy, false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "waited for a silent program";
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].Running);
    EXPECT_EQ(handoff.Outstanding(), 1u);
    EXPECT_TRUE(handoff.Release(held, TUploadHandoff::THoldEnd::Deleted).empty());
    EXPECT_TRUE(handoff.Reported(nullptr, nullptr, copy, {taken, true}, "77")) << "its item stays on the server";
    handoff.Settle(copy, {taken, true});
    EXPECT_EQ(handoff.Outstanding(), 0u);
    handoff.Stop();
  }
}

// A folder's hold covers every copy below it, and no copy beside it.
TEST(UploadHandoff, AFoldersHoldCoversTheCopiesBelowIt) {
  FakeUploads uploads;
  uploads.up = false;  // nothing is delivered: the requests wait in the drive
  TUploadHandoff handoff(uploads.Options());
  fs::create_directories(process_test::test_root() + "/Dir/Sub");
  fs::create_directories(process_test::test_root() + "/Dir2");
  const std::string inside = MarkedCopy("Dir/Sub/a.txt", "a");
  const std::string beside = MarkedCopy("Dir2/b.txt", "b");
  handoff.Queue(ItemFor(inside, "S:\\Dir\\Sub\\a.txt"));
  handoff.Queue(ItemFor(beside, "S:\\Dir2\\b.txt"));
  const auto held = handoff.Hold(process_test::test_root() + "/Dir", true);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Copy, inside);
  EXPECT_TRUE(held[0].Unsent);
  uploads.up = true;
  ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 1; }));
  EXPECT_EQ(uploads.Requests()[0].LocalName, beside);
  handoff.Release(held, TUploadHandoff::THoldEnd::Moved);
  eventually([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(uploads.Requests().size(), 1u) << "the mover queues the item anew at its new place";
  handoff.Stop();
}

// The user closed the upload program: not started again until the next request.
TEST(UploadHandoff, AnUploadProgramTheUserClosedStaysClosedUntilTheNextRequest) {
  FakeUploads uploads;
  TUploadHandoff handoff(uploads.Options());
  const std::string copy = MarkedCopy("closed.txt", "x");
  handoff.Queue(ItemFor(copy, "S:\\closed.txt"));
  ASSERT_TRUE(eventually([&] { return uploads.Requests().size() == 1 && handoff.Delivered() == 1; }));
  handoff.UploaderClosedByUser();
  uploads.up = false;
  eventually([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_EQ(uploads.starts, 0);
  handoff.Queue(ItemFor(copy, "S:\\closed.txt"));
  ASSERT_TRUE(eventually([&] { return uploads.starts > 0; }));
  handoff.Stop();
}

// The upload program's window is found once, not for every file; when that program is
// gone and another one runs, the next request goes to the new window.
TEST(UploadHandoff, TheUploadWindowIsFoundOnceAndAgainWhenItIsGone) {
  std::atomic<int> finds{0}, toFirst{0}, toSecond{0};
  auto first = std::make_unique<msg::Window>(kUploadsFormClass);
  first->on_copy_data([&](const msg::CopyData&) -> msg::LResult {
    ++toFirst;
    return 1;
  });
  msg::Window second(kUploadsFormClass);
  second.on_copy_data([&](const msg::CopyData&) -> msg::LResult {
    ++toSecond;
    return 1;
  });
  std::atomic<msg::WindowHandle> current{first->handle()};

  TUploadHandoff::TOptions options;
  options.FindUploader = [&]() -> msg::WindowHandle {
    ++finds;
    return current.load();
  };
  options.StartUploader = [](bool) { return false; };
  options.RetryInterval = std::chrono::milliseconds(50);
  TUploadHandoff handoff(options);

  TUploadHandoff::TItem item;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    item.Request = {"", "42", std::string("/cache/") + name, std::string("S:\\") + name, "", ""};
    handoff.Queue(item);
    ASSERT_TRUE(eventually([&] { return handoff.Pending() == 0; }));
  }
  EXPECT_EQ(toFirst, 3);
  EXPECT_EQ(finds, 1) << "each file asked every program for the window";

  // The first program's window goes; another program's window is the one found now.
  first.reset();
  current = second.handle();
  item.Request = {"", "43", "/cache/d.txt", "S:\\d.txt", "", ""};
  handoff.Queue(item);
  ASSERT_TRUE(eventually([&] { return handoff.Pending() == 0; }));
  EXPECT_EQ(toSecond, 1);
  EXPECT_EQ(toFirst, 3);
  handoff.Stop();
}

// A scan of a drive's changed copies that waits while that drive goes away finds
// nothing: it does not become a request of no file.
TEST(UploadHandoff, AScanOfADriveThatWentAwaySendsNothing) {
  FakeUploads uploads;
  uploads.up = false;  // requests wait
  TUploadHandoff handoff(uploads.Options());
  const std::string copy = MarkedCopy("waiting.txt", "x");
  handoff.Queue(ItemFor(copy, "S:\\waiting.txt"));
  // Never registered with the hand-off, so never looked at: only its address is kept.
  auto* gone = reinterpret_cast<TUploadDrive*>(alignof(std::max_align_t));
  handoff.HandOverChangedCopies({gone});
  handoff.Forget(gone);
  uploads.up = true;
  ASSERT_TRUE(eventually([&] { return handoff.Pending() == 0; }));
  const auto requests = uploads.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().LocalName, copy);
  handoff.Stop();
}
