// Velmo.Drive.Uploader as a real process: single instance, requests from another process,
// reports to a drive window in a third, and a kill -9 in the middle of the queue.
#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api_settings.h"
#include "platform/messages.h"
#include "platform/processes.h"
#include "platform/tests/process_test_support.h"
#include "uploader/tests/upload_service_test.h"
#include "uploader/upload_cache.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace msg = platform::messages;
using process_test::eventually;
using process_test::lines_of;
using process_test::patience;
using testservice::Fault;

// Build-time paths of the two programs, used as the first argument of each process the fixture
// starts.
const std::string kUploader = VELMO_UPLOADER;
const std::string kFakeDrive = VELMO_FAKE_DRIVE;

// On top of the service with alice and "Docs", each test gets a stored account, its own cache
// folder and a running fake drive whose log lines the tests read. Every process started through
// Start is recorded so that TearDown can kill it.
class UploaderProcess : public upload_test::UploadServiceTest {
 protected:
  void SetUp() override {
    UploadServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // Done before any uploader starts, since the uploader runs as a separate process and needs the
    // stored account for this service's address.
    tarvik_test::SaveAccount(svc->address(), "alice", "pw-alice");
    cache = tarvik_test::TestDir("cache");
    driveLog = process_test::test_root() + "/drive.log";
    // Otherwise lines from an earlier test could satisfy the "ready" wait or the DriveLines
    // counts.
    fs::remove(driveLog);
    drivePid = Start({kFakeDrive, driveLog});
    // The drive's window must exist before an uploader starts, or the uploader's reports and
    // notices would have no window to reach.
    ASSERT_TRUE(eventually([&] { return process_test::has_line(driveLog, "ready"); }));
  }

  void TearDown() override {
    // Every recorded process is killed before the service goes down, whether or not it already
    // ended, so that none outlives the test.
    for (pid_t pid : started) ::kill(pid, SIGKILL);
    UploadServiceTest::TearDown();
  }

  pid_t Start(const std::vector<std::string>& argv) {
    int error = 0;
    // The pid is recorded even when the check fails, so TearDown still tries to kill whatever was
    // returned.
    const pid_t pid = platform::processes::start(argv, {}, &error);
    EXPECT_GT(pid, 0) << "start failed: " << error;
    started.push_back(pid);
    return pid;
  }

  // The upload program, started hidden as the drive starts it; its window.
  msg::WindowHandle StartUploader(pid_t* pid = nullptr) {
    // "/tray" starts it hidden. The wait gives up after patience; the tests treat a window of 0 as
    // failure.
    const pid_t p = Start({kUploader, "/tray"});
    if (pid) *pid = p;
    const auto window = platform::processes::wait_for_window(kUploadsFormClass, patience, p);
    // Makes sure the window found belongs to this process and not to an instance that is still
    // running.
    EXPECT_EQ(msg::window_process(window), p);
    return window;
  }

  static bool Gone(pid_t pid) {
    // Polls until the process has ended and returns false if it still runs once the wait is over.
    return eventually([&] { return !platform::processes::is_running(pid); });
  }

  fs::path CacheFile(const std::string& name, const std::string& content) {
    const fs::path p = fs::path(cache) / name;
    // Truncates, so a name that is used again gets only the new content.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

  msg::LResult Request(msg::WindowHandle window, const fs::path& local, const std::string& drivePath) {
    // No id, password or save number, only the folder, the local file and the drive path.
    const TUploadRequest request{"", std::to_string(folder), local.string(), drivePath, "", ""};
    // The answer is the window's result: 1 when the request is taken, and -1 when no answer
    // arrives within 20 s.
    return msg::send_copy_data(window, 0, msg::register_message(kFileMessageNoWindowName), WriteUploadRequest(request),
                               std::chrono::seconds(20))
        .value_or(-1);
  }

  std::vector<std::string> DriveLines(const std::string& kind) {
    std::vector<std::string> out;
    for (auto& line : lines_of(driveLog))
      if (line.rfind(kind + "|", 0) == 0) out.push_back(line);
    return out;
  }

  std::string cache;
  std::string driveLog;
  pid_t drivePid = 0;
  std::vector<pid_t> started;
};

TEST_F(UploaderProcess, AKillInTheMiddleOfTheQueueLosesNoUpload) {
  // Three held calls keep three uploads stopped inside doInitUpload, so the kill lands while
  // uploads run and the rest wait in the queue.
  svc->faults().add("doInitUpload", {Fault::stall_until_released(), Fault::stall_until_released(),
                                     Fault::stall_until_released()});
  pid_t first = 0;
  const auto window = StartUploader(&first);
  ASSERT_NE(window, 0u);
  std::vector<fs::path> files;
  for (int i = 1; i <= 10; ++i) {
    files.push_back(CacheFile("file" + std::to_string(i) + ".txt", "content of file " + std::to_string(i)));
    ASSERT_EQ(Request(window, files.back(), "S:\\Docs\\file" + std::to_string(i) + ".txt"), 1) << i;
  }
  // Every accepted request is in the saved queue before the drive gets its answer.
  TUploadCache saved;
  // Read while the uploads are still held, so this shows that all ten requests were saved before
  // any of them ended.
  EXPECT_TRUE(saved.LoadFromFile(TempFolder() + "Velmo.Drive.Uploads").Complete);
  EXPECT_EQ(saved.Entries().size(), 10u);
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 3; }));

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Gone(first));
  // The held calls are released only after the first process is gone, so none of them can complete
  // on its behalf.
  svc->release_stalls();

  pid_t second = 0;
  ASSERT_NE(StartUploader(&second), 0u);
  for (int i = 1; i <= 10; ++i) {
    const std::string name = "file" + std::to_string(i) + ".txt";
    EXPECT_TRUE(eventually([&] { return StoredContent(name) == "content of file " + std::to_string(i); })) << name;
  }
  ASSERT_TRUE(eventually([&] { return DriveLines("report").size() >= 10; }));
  std::set<std::string> reported;
  for (const auto& line : DriveLines("report")) {
    std::vector<std::string> parts;
    std::stringstream s(line);
    for (std::string part; std::getline(s, part, '|');) parts.push_back(part);
    // The kind, then seven fields; field 3 holds the drive path, as the check on file7 below
    // relies on.
    ASSERT_EQ(parts.size(), 8u) << line;
    reported.insert(parts[3]);
  }
  // A set, so a path that the restarted process reports more than once still counts once, and
  // exactly ten distinct paths must have come back.
  EXPECT_EQ(reported.size(), 10u);
  EXPECT_TRUE(reported.count("S:\\Docs\\file7.txt"));
  // The saved queue file is removed once the queue is empty.
  EXPECT_TRUE(eventually([&] { return !fs::exists(TempFolder() + "Velmo.Drive.Uploads"); }));
}

// A batch of requests the program acknowledged survives a kill -9 right after the last
// answer, even when the saved queue file (written without flushes while the program runs)
// did not reach the disk: the journal beside it holds them.
TEST_F(UploaderProcess, AKillRightAfterABatchWasAcknowledgedLosesNoneOfIt) {
  // One held call keeps the first upload running, so the rest of the batch is still queued at the
  // kill.
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  pid_t first = 0;
  const auto window = StartUploader(&first);
  ASSERT_NE(window, 0u);
  constexpr int kBatch = 12;
  for (int i = 1; i <= kBatch; ++i) {
    const auto file = CacheFile("batch" + std::to_string(i) + ".txt", "batch content " + std::to_string(i));
    ASSERT_EQ(Request(window, file, "S:\\Docs\\batch" + std::to_string(i) + ".txt"), 1) << i;
  }
  // The stalled first upload has reached the service (else, on a busy machine, the stall
  // would wait for the next run's first upload, after the release).
  ASSERT_TRUE(eventually([&] { return !svc->log().entries_for("doInitUpload").empty(); }));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Gone(first));
  const std::string queue = TempFolder() + "Velmo.Drive.Uploads";
  // With the queue file, its .Saves and its .Reports gone, only the journal can tell the second
  // process about the batch.
  for (const char* lost : {"", ".Saves", ".Reports"}) fs::remove(queue + lost);
  svc->release_stalls();

  ASSERT_NE(StartUploader(), 0u);
  for (int i = 1; i <= kBatch; ++i) {
    const std::string name = "batch" + std::to_string(i) + ".txt";
    EXPECT_TRUE(eventually([&] { return StoredContent(name) == "batch content " + std::to_string(i); })) << name;
  }
  ASSERT_TRUE(eventually([&] { return DriveLines("report").size() >= kBatch; }));
}

TEST_F(UploaderProcess, AFailureNoticeReachesTheDriveInItsOwnProcess) {
  const auto denied = Fault::api_error("error", "Access denied");
  // One refusal for each try, so no retry gets through and the failure notice has to follow.
  svc->faults().add("doInitUpload", {denied, denied, denied, denied});
  const auto window = StartUploader();
  const auto file = CacheFile("denied.txt", "x");
  ASSERT_EQ(Request(window, file, "S:\\Docs\\denied.txt"), 1);
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : DriveLines("notify"))
      if (line == "notify|5|Upload of denied.txt failed.\\nAccess denied") return true;
    return false;
  })) << process_test::read_file(driveLog);
}

TEST_F(UploaderProcess, OneInstanceRunsAndTheCloseMessageEndsAnIdleOne) {
  pid_t first = 0;
  ASSERT_NE(StartUploader(&first), 0u);
  // A second start hands over (or not, with "/tray") and ends.
  for (const char* arg : {"/tray", "/TRAY"}) {
    const pid_t second = Start({kUploader, arg});
    EXPECT_TRUE(Gone(second)) << arg;
    EXPECT_TRUE(platform::processes::is_running(first)) << arg;
  }
  // The first instance has an empty queue, so the close message ends it at once.
  EXPECT_TRUE(CloseApplication("Velmo.Drive.Uploader.exe", false));
  EXPECT_TRUE(Gone(first));
}

TEST_F(UploaderProcess, SigtermEndsItInOrderAndKeepsTheQueue) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  // With one transfer at a time, a is held in doInitUpload while b stays pending.
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "1");
  pid_t pid = 0;
  const auto window = StartUploader(&pid);
  const auto a = CacheFile("a.txt", "a");
  const auto b = CacheFile("b.txt", "b");
  ASSERT_EQ(Request(window, a, "S:\\Docs\\a.txt"), 1);
  ASSERT_EQ(Request(window, b, "S:\\Docs\\b.txt"), 1);
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  // SIGTERM arrives while a is held; the orderly end must save both entries, the running one and
  // the pending one.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(Gone(pid));
  TUploadCache saved;
  EXPECT_TRUE(saved.LoadFromFile(TempFolder() + "Velmo.Drive.Uploads").Complete);
  EXPECT_EQ(saved.Entries().size(), 2u);
  // Removed so that later tests read the default number of parallel transfers.
  RegRemoveValue(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers");
}

}  // namespace
