// The hand-off queue against a window of the upload program's class in this process: a
// request the window refuses or cannot get is tried again until taken, the launch
// failure box comes once for a run of failures, "NoWindow" follows the setting; the
// temporary copies of editors that keep their files open.
#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "drive/drive_upload_handoff.h"
#include "platform/messages.h"
#include "platform/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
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
  item.Request = {"", "42", "/cache/a.txt", "S:\\a.txt", ""};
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
  EXPECT_EQ(ReadUploadRequest(lastBytes), (TUploadRequest{"7", "42", "/cache/a.txt", "S:\\a.txt", ""}));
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
  item.Request = {"", "42", copy, "S:\\copy.txt", ""};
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
  handoff.Reported(nullptr, nullptr, copy);
  const int before = starts;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(starts, before + 1);  // one check may have been under way
  const int settled = starts;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(starts, settled);
  handoff.Stop();
}
