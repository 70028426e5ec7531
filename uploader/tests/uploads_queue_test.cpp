// The upload queue in process against the local test service, with a stand-in for the
// drive's settings window that records what the upload program tells it.
#include "uploader/velmodrive_uploads_form.h"

#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api_settings.h"
#include "client/transport_failure.h"
#include "client/velmoapps_common.h"
#include "platform/data_protection.h"
#include "platform/folders.h"
#include "platform/messages.h"
#include "platform/tests/loopback_addresses.h"
#include "platform/tests/process_test_support.h"
#include "uploader/tests/upload_service_test.h"

#include <QDate>
#include <QLocale>
#include <QMenu>
#include <QTime>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <thread>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace msg = platform::messages;
using process_test::eventually;
using testservice::Fault;

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The drive's settings window: records each message and answers 1.
struct FakeDrive {
  struct Received {
    std::string kind;  // "report", "notify", "versioning", or the message name
    std::vector<std::string> strings;
    TUploadOutcome outcome;  // of a report
  };

  FakeDrive() : window(kDriveSettingsFormClass) {
    window.on_copy_data([this](const msg::CopyData& data) -> msg::LResult {
      const std::string name = msg::message_name(static_cast<unsigned>(data.dw_data));
      Received r;
      if (name == kFileMessageName) {
        TUploadOutcome outcome;
        const TItemInfo item = ReadUploadReport(data.bytes, &outcome);
        r = {"report",
             {item.Id, item.Name, item.FullName, item.CreationTime, item.LastAccessTime, item.LastWriteTime,
              item.Size},
             outcome};
        if (refuseReports) {
          // Not taken (a drive that cannot take it yet): the upload program sends it again.
          std::lock_guard l(lock);
          r.kind = "refused report";
          received.push_back(r);
          return 0;
        }
        if (onReport) onReport(item, outcome);
      } else if (name == kNotifyMessageName) {
        const TNotifyInfo info = ReadNotifyMessage(data.bytes);
        r = {"notify", {std::to_string(info.Kind), info.Text}, {}};
      } else if (name == "TarvikNotify") {
        r = {"versioning", {ReadVersioningNotice(data.bytes)}, {}};
      } else {
        r = {name, {}, {}};
      }
      std::lock_guard l(lock);
      received.push_back(r);
      return 1;
    });
  }

  std::vector<Received> Of(const std::string& kind) {
    std::lock_guard l(lock);
    std::vector<Received> out;
    for (auto& r : received)
      if (r.kind == kind) out.push_back(r);
    return out;
  }

  // Runs on the window's thread as each report arrives, before it is answered.
  std::function<void(const TItemInfo&, const TUploadOutcome&)> onReport;
  std::atomic<bool> refuseReports{false};
  msg::Window window;
  std::mutex lock;  // guards received
  std::vector<Received> received;
};

class UploadsQueue : public upload_test::UploadServiceTest {
 protected:
  void SetUp() override {
    UploadServiceTest::SetUp();
    if (HasFatalFailure()) return;
    cache = tarvik_test::TestDir("cache" + std::to_string(++instance));
    RegWriteString(platform::Registry::CurrentUser, kDriveSettingsKey, "CacheFolder", cache);
    RegRemoveValue(platform::Registry::CurrentUser, kDriveSettingsKey, "FileCacheDeleteUpload");
    RegRemoveValue(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers");
    RegRemoveValue(platform::Registry::CurrentUser, kDriveSettingsKey, "LoggingEnabled");
    savedQueue = tarvik_test::TestDir("queue" + std::to_string(instance)) + "/Velmo.Drive.Uploads";
    drive = std::make_unique<FakeDrive>();
  }

  void TearDown() override {
    form.reset();
    drive.reset();
    UploadServiceTest::TearDown();
  }

  void MakeForm(bool loadSaved = false, bool watchNetwork = false) {
    TUploadsFormOptions options;
    options.StartShown = false;
    options.SignInAtStart = false;
    options.WatchNetwork = watchNetwork;
    options.SavedQueueFile = savedQueue;
    options.Timings.ItemsCountInterval = std::chrono::milliseconds(50);
    options.Timings.ReportRetryInterval = reportRetry;
    options.EndProgram = [this] { ++ended; };
    options.AfterChangeCheck = afterChangeCheck;
    options.SavedQueueFileCalls = queueCalls;
    options.JournalFlushDelay = journalFlushDelay;
    form = std::make_unique<TVelmoDriveUploadsForm>(options);
    if (loadSaved) form->GetCachedFiles();
  }

  // A file in the drive's cache folder (or below the temporary folder with temp).
  fs::path CacheFile(const std::string& name, const std::string& content) {
    const fs::path p = fs::path(cache) / "Docs" / name;
    WriteFile(p, content);
    return p;
  }

  msg::LResult Request(const fs::path& local, const std::string& drivePath, const std::string& id = "",
                       const std::string& password = "", const std::string& save = "") {
    const TUploadRequest request{id, std::to_string(folder), local.string(), drivePath, password, save};
    const auto result = msg::send_copy_data(form->Handle(), 0, msg::register_message(kFileMessageNoWindowName),
                                            WriteUploadRequest(request), std::chrono::seconds(10));
    return result.value_or(-1);
  }

  bool Idle() {
    if (eventually([&] { return form->UploadsList().Empty() && form->RunningThreads() == 0 && !form->QueueSaveDue(); }))
      return true;
    for (const auto& item : form->UploadsList().Objects())
      ADD_FAILURE() << "left: " << item->LocalName() << " " << UploadStateText(item->State) << " " << item->Status()
                    << " running " << item->ThreadRunning;
    for (const auto& e : svc->log().entries()) std::cerr << e.format() << "\n";
    return false;
  }

  std::shared_ptr<TUploadFile> Item(const fs::path& local) { return form->UploadsList().ObjectByItem(local.string()); }
  // The drive's withdrawal of the request for local: the window's answer (-1 none).
  msg::LResult Withdraw(const fs::path& local) {
    TStringSequenceWriter w;
    w.WriteString(local.string());
    return msg::send_copy_data(form->Handle(), 0, msg::register_message(kFileWithdrawMessageName), w.Bytes(),
                               std::chrono::seconds(5))
        .value_or(-1);
  }

  static std::vector<std::string> LogLines(const std::string& tag) {
    FlushLog();
    const std::string file = LogsFolder() + "/" + platform::folders::program_file_name() + ".00." + tag + ".log";
    std::vector<std::string> lines;
    for (auto& line : process_test::lines_of(file)) {
      const auto at = line.find("] ");
      lines.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return lines;
  }

  static inline int instance = 0;
  std::string cache;
  std::string savedQueue;
  std::unique_ptr<FakeDrive> drive;
  std::unique_ptr<TVelmoDriveUploadsForm> form;
  int ended = 0;
  std::function<void(const std::string&)> afterChangeCheck;  // for MakeForm
  std::chrono::milliseconds reportRetry{100};                 // for MakeForm
  TUploadCacheFileCalls queueCalls = TUploadCacheFileCalls::System();  // for MakeForm
  std::chrono::milliseconds journalFlushDelay{2000};                    // for MakeForm
};

TEST_F(UploadsQueue, AnUploadArrivesIsReportedAndItsTemporaryCopyGoes) {
  MakeForm();
  const fs::path copy = fs::path(TempFolder()) / "Budget_240131093015.xlsx";
  WriteFile(copy, "budget figures");
  const fs::path cached = CacheFile("notes.txt", "cached notes");
  EXPECT_EQ(Request(copy, "S:\\Docs\\Budget.xlsx"), 1);
  EXPECT_EQ(Request(cached, "S:\\Docs\\notes.txt"), 1);
  ASSERT_TRUE(Idle());

  EXPECT_EQ(StoredContent("Budget.xlsx"), "budget figures");
  EXPECT_EQ(StoredContent("notes.txt"), "cached notes");
  ASSERT_TRUE(eventually([&] { return drive->Of("report").size() == 2; }));
  for (const auto& report : drive->Of("report")) {
    ASSERT_EQ(report.strings.size(), 7u);
    const auto stored = Stored(report.strings[1]);
    ASSERT_TRUE(stored) << report.strings[1];
    EXPECT_EQ(report.strings[0], std::to_string(stored->id));
    EXPECT_EQ(report.strings[2], "S:\\Docs\\" + report.strings[1]);
    EXPECT_EQ(report.strings[6], std::to_string(stored->size));
  }
  // The temporary copy is deleted; the drive's cached copy stays (delete-after-upload off).
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(cached));
  EXPECT_FALSE(fs::exists(savedQueue)) << "an empty queue keeps no saved file";
  EXPECT_TRUE(drive->Of("notify").empty());
}

TEST_F(UploadsQueue, ARequestIsOnTheDiskBeforeItIsTakenAndTheEndOfItsUploadWaitsForNoFlush) {
  auto syncs = std::make_shared<std::atomic<int>>(0);
  queueCalls.Sync = [syncs](int fd) {
    ++*syncs;
    return ::fsync(fd);
  };
  journalFlushDelay = std::chrono::hours(1);
  MakeForm();
  const int started = syncs->load();  // the journal's first state, and its folder
  EXPECT_GE(started, 1);
  const fs::path first = CacheFile("first.txt", "first content");
  EXPECT_EQ(Request(first, "S:\\Docs\\first.txt"), 1);
  // The request reached the disk (one flush of the journal) before the answer.
  EXPECT_EQ(syncs->load(), started + 1);
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(fs::exists(savedQueue));
  // Taking the uploaded file out of the queue, and its report, flushed nothing.
  EXPECT_EQ(syncs->load(), started + 1);

  const fs::path second = CacheFile("second.txt", "second content");
  EXPECT_EQ(Request(second, "S:\\Docs\\second.txt"), 1);
  EXPECT_EQ(syncs->load(), started + 2);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("first.txt"), "first content");
  EXPECT_EQ(StoredContent("second.txt"), "second content");
}

// The queue's durable state is one journal: each request costs it one flush; an upload's
// end, its report and the drive's acknowledgement ride along with the next flush, or with
// one flush shortly after the last of them. As the program ends the files take over and
// the journal goes.
TEST_F(UploadsQueue, EachUploadCostsOneFlushAndTheEndsOfUploadsShareOne) {
  auto syncs = std::make_shared<std::atomic<int>>(0);
  queueCalls.Sync = [syncs](int fd) {
    ++*syncs;
    return ::fsync(fd);
  };
  journalFlushDelay = std::chrono::milliseconds(300);
  MakeForm();
  const int started = syncs->load();
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) {
    const auto file = CacheFile("each" + std::to_string(i) + ".txt", "each " + std::to_string(i));
    ASSERT_EQ(Request(file, "S:\\Docs\\each" + std::to_string(i) + ".txt", "", "", std::to_string(100 + i)), 1);
  }
  ASSERT_TRUE(Idle());
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(StoredContent("each" + std::to_string(i) + ".txt"), "each " + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return drive->Of("report").size() == kFiles && form->ReportsPending() == 0; }));
  // The requests' flushes, and at most a few for what ended after the last request
  // (never one per upload or per report).
  EXPECT_TRUE(eventually([&] { return syncs->load() > started + kFiles; })) << "the ends were never flushed";
  eventually([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_LE(syncs->load(), started + kFiles + 3);
  ASSERT_TRUE(fs::exists(savedQueue + ".Journal"));
  form.reset();
  EXPECT_FALSE(fs::exists(savedQueue + ".Journal")) << "the files hold the state once the program ended in order";
}

// Where the journal cannot be made, the program works as without one: every change of the
// queue is written whole and flushed before the drive hears that it was taken.
TEST_F(UploadsQueue, WithoutAJournalTheSavedQueueIsFlushedBeforeEachAnswer) {
  auto syncs = std::make_shared<std::atomic<int>>(0);
  queueCalls.Sync = [syncs](int fd) {
    ++*syncs;
    return ::fsync(fd);
  };
  fs::create_directories(savedQueue + ".Journal");  // in the journal's way
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  MakeForm();
  const int started = syncs->load();
  const auto file = CacheFile("whole.txt", "whole content");
  ASSERT_EQ(Request(file, "S:\\Docs\\whole.txt"), 1);
  EXPECT_GE(syncs->load(), started + 2) << "the saved queue and its folder";
  TUploadCache saved;
  EXPECT_TRUE(saved.LoadFromFile(savedQueue).Complete);
  ASSERT_EQ(saved.Entries().size(), 1u);
  EXPECT_EQ(saved.Entries()[0].first, file.string());
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("whole.txt"), "whole content");
  EXPECT_TRUE(fs::is_directory(savedQueue + ".Journal"));
}

// A journal a killed run left is read first; where no new journal can be started, the
// files take over what it held and it goes, or the next start would read it again instead
// of the files that hold this run's requests.
TEST_F(UploadsQueue, AFormerRunsJournalIsRestoredAndGoesWhenNoNewOneCanStart) {
  const auto a = CacheFile("journaled.txt", "from the journal");
  {
    TUploadJournal former(savedQueue + ".Journal");
    TUploadJournalState state;
    state.Queue.Add(a.string(), {"", std::to_string(folder), "S:\\Docs\\journaled.txt", ""});
    state.Queue.SetSave(a.string(), "55");
    ASSERT_TRUE(former.Start(state));
  }
  fs::create_directories(savedQueue + ".Journal.spare");  // in the way of a new journal
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  MakeForm(true);
  EXPECT_FALSE(fs::exists(savedQueue + ".Journal"));
  TUploadCache saved;
  EXPECT_TRUE(saved.LoadFromFile(savedQueue).Complete);
  ASSERT_EQ(saved.Entries().size(), 1u) << "the files hold what the journal held";
  EXPECT_EQ(saved.SaveOf(a.string()), "55");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("journaled.txt"), "from the journal");
  ASSERT_TRUE(eventually([&] { return drive->Of("report").size() == 1; }));
  EXPECT_EQ(drive->Of("report")[0].outcome.Save, "55");
}

// A temporary copy goes for good once uploaded: the report of its upload (which the drive
// may not have taken yet) is on the disk before the copy is deleted.
TEST_F(UploadsQueue, TheReportIsOnTheDiskBeforeAnUploadedTemporaryCopyIsDeleted) {
  const fs::path copy = fs::path(TempFolder()) / "Report_240131093015.xlsx";
  auto flushedWithCopy = std::make_shared<std::vector<bool>>();
  auto reportsThen = std::make_shared<std::vector<std::size_t>>();
  queueCalls.Sync = [flushedWithCopy, reportsThen, copy, this](int fd) {
    flushedWithCopy->push_back(fs::exists(copy));
    reportsThen->push_back(form ? form->ReportsPending() : 0);
    return ::fsync(fd);
  };
  journalFlushDelay = std::chrono::hours(1);
  drive->refuseReports = true;
  MakeForm();
  const std::size_t started = flushedWithCopy->size();
  WriteFile(copy, "report figures");
  EXPECT_EQ(Request(copy, "S:\\Docs\\Report.xlsx"), 1);
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(StoredContent("Report.xlsx"), "report figures");
  // The request's flush, then one with the report waiting, while the copy was still there.
  ASSERT_EQ(flushedWithCopy->size(), started + 2);
  EXPECT_TRUE(flushedWithCopy->back());
  EXPECT_EQ(reportsThen->back(), 1u);
  drive->refuseReports = false;
  EXPECT_TRUE(eventually([&] { return drive->Of("report").size() == 1; }));
}

// A request whose file went before it came is taken and ends at once in a report that
// nothing went up: the drive waits for that report to end its record of the save.
TEST_F(UploadsQueue, ARequestForAMissingFileIsAcceptedDroppedAndReportedNotUploaded) {
  MakeForm();
  EXPECT_EQ(Request(fs::path(cache) / "gone.txt", "S:\\gone.txt", "", "", "7"), 1);
  EXPECT_TRUE(form->UploadsList().Empty());
  ASSERT_TRUE(eventually([&] { return drive->Of("report").size() == 1; }));
  const auto report = drive->Of("report").front();
  EXPECT_EQ(report.strings[2], "S:\\gone.txt");
  EXPECT_EQ(report.outcome, (TUploadOutcome{"7", false, false}));
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), 0u);
  // Malformed payloads and other kinds are refused with 0.
  EXPECT_EQ(msg::send_copy_data(form->Handle(), 0, msg::register_message(kFileMessageName), "\x07garbage",
                                std::chrono::seconds(5)),
            0);
  EXPECT_EQ(msg::send_copy_data(form->Handle(), 0, msg::register_message("Velmo.Other"), "", std::chrono::seconds(5)), 0);
}

TEST_F(UploadsQueue, ThreeOfFiveRunAtOnceInListOrderAndTheRestFollow) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released(), Fault::stall_until_released(),
                                     Fault::stall_until_released()});
  MakeForm();
  std::vector<fs::path> files;
  for (int i = 1; i <= 5; ++i) {
    files.push_back(CacheFile("f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
    ASSERT_EQ(Request(files.back(), "S:\\Docs\\f" + std::to_string(i) + ".txt"), 1);
  }
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 3; }));
  // Give a wrongly started fourth a moment to show itself.
  eventually([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), 3u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Item(files[i])->ThreadRunning.load(), i < 3) << "item " << i + 1;
  EXPECT_EQ(Item(files[3])->State.load(), usPending);
  EXPECT_EQ(form->RunningThreads(), 3);
  // The saved queue holds all five, in queue order.
  TUploadCache saved;
  EXPECT_TRUE(saved.LoadFromFile(savedQueue).Complete);
  ASSERT_EQ(saved.Entries().size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(saved.Entries()[i].first, files[i].string());

  svc->release_stalls();
  ASSERT_TRUE(Idle());
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(StoredContent("f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  EXPECT_TRUE(eventually([&] { return drive->Of("report").size() == 5u; }));
}

TEST_F(UploadsQueue, ParallelTransfersOfOneRunsOneAtATime) {
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "1");
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  MakeForm();
  const auto a = CacheFile("a.txt", "a");
  const auto b = CacheFile("b.txt", "b");
  Request(a, "S:\\Docs\\a.txt");
  Request(b, "S:\\Docs\\b.txt");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  eventually([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(Item(b)->ThreadRunning);
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("b.txt"), "b");
}

TEST_F(UploadsQueue, FourFailedTriesLeaveTheItemFailedWithOneNoticeUntilTheNetworkChanges) {
  const auto quota = Fault::api_error("error", "Not enough space");
  svc->faults().add("doInitUpload", {quota, quota, quota, quota});
  MakeForm();
  const auto file = CacheFile("big.txt", "big content");
  ASSERT_EQ(Request(file, "S:\\Docs\\big.txt"), 1);
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0 && Item(file) && Item(file)->State == usFailed; }));
  EXPECT_EQ(Item(file)->Status(), "Not enough space");
  EXPECT_EQ(form->UploadStatusText(*Item(file)), "Not enough space");

  std::vector<std::string> started;
  for (const auto& line : LogLines("upload.started"))
    if (line.find(file.string()) == 0) started.push_back(line);
  const std::string size = " [" + std::to_string(fs::file_size(file)) + " B]";
  EXPECT_EQ(started, (std::vector<std::string>{file.string() + size + " [attempt #1]", file.string() + size + " [attempt #2]",
                                                file.string() + size + " [attempt #3]", file.string() + size + " [attempt #4]"}));
  ASSERT_TRUE(eventually([&] { return !drive->Of("notify").empty(); }));
  int failureNotices = 0;
  for (const auto& n : drive->Of("notify"))
    if (n.strings[1] == "Upload of big.txt failed.\r\nNot enough space") {
      ++failureNotices;
      EXPECT_EQ(n.strings[0], "5");
    }
  EXPECT_EQ(failureNotices, 1);
  EXPECT_TRUE(fs::exists(savedQueue));

  // The 5-minute pass only counts failed items.
  const auto before = svc->log().entries_for("doInitUpload").size();
  form->QueueListProcessing(false, true);
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : drive->Of("notify"))
      if (n.strings[1] == "There are failed uploads.") return true;
    return false;
  }));
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), before);

  // A network change retries it.
  form->NetworkChanged();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("big.txt"), "big content");
  EXPECT_FALSE(LogLines("uploaded").empty());
}

TEST_F(UploadsQueue, ARealAddressChangeRetriesFailedUploads) {
  const auto denied = Fault::api_error("error", "Offline");
  svc->faults().add("doInitUpload", {denied, denied, denied, denied});
  MakeForm(false, true);
  const auto file = CacheFile("later.txt", "sent after the change");
  Request(file, "S:\\Docs\\later.txt");
  ASSERT_TRUE(eventually([&] { return Item(file) && Item(file)->State == usFailed && form->RunningThreads() == 0; }));
  const in_addr address = loopback_addresses::own_address(201);
  const int added = loopback_addresses::change(address, true);
  if (added == EPERM || added == EACCES) GTEST_SKIP() << "no right to change addresses";
  ASSERT_EQ(added, 0) << std::strerror(added);
  loopback_addresses::change(address, false);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("later.txt"), "sent after the change");
}

TEST_F(UploadsQueue, TwoItemsWithTheSameDrivePathNeverUploadAtOnce) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  MakeForm();
  const auto first = CacheFile("one/report.txt", "first");
  const auto second = CacheFile("two/report.txt", "second");
  Request(first, "S:\\Docs\\report.txt");
  Request(second, "S:\\Docs\\report.txt");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  eventually([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(Item(second)->ThreadRunning);
  EXPECT_TRUE(form->IsCloudNameBusy("S:\\Docs\\report.txt"));
  EXPECT_FALSE(form->IsCloudNameBusy("s:\\docs\\report.txt"));  // case counts
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), 2u);
}

TEST_F(UploadsQueue, ANewerRequestDuringAnUploadSendsTheNewerContentAfterIt) {
  // The first upload has sent its content and waits for its completion when the file
  // changes and the drive hands it over again.
  svc->faults().add("doCompleteUpload", {Fault::stall_until_released()});
  MakeForm();
  const fs::path file = fs::path(TempFolder()) / "draft_240131093015.txt";
  WriteFile(file, "version 1");
  Request(file, "S:\\Docs\\draft.txt");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doCompleteUpload").size() == 1; }));
  WriteFile(file, "version 2, longer");
  EXPECT_EQ(Request(file, "S:\\Docs\\draft.txt"), 1);
  EXPECT_EQ(form->UploadsList().Count(), 1u);
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("draft.txt"), "version 2, longer");
  EXPECT_EQ(svc->log().entries_for("doCompleteUpload").size(), 2u);
  auto children = svc->files().children(alice.id, folder);
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 1u) << "the newer content is a version of the same file";
  // The first upload made the file's item: the drive hears its id at once (a rename or
  // delete on the drive before the second upload must reach that item), with the save it
  // sent; the report of the newest content ends the drive's record of the file.
  ASSERT_TRUE(eventually([&] { return drive->Of("report").size() >= 2; }));
  const auto reports = drive->Of("report");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].strings[0], std::to_string(children->front().id));
  EXPECT_EQ(reports[0].strings[0], reports[1].strings[0]);
  // The first says more follows: the drive's record of the file does not end with it.
  EXPECT_TRUE(reports[0].outcome.More);
  EXPECT_FALSE(reports[1].outcome.More);
  // The temporary copy goes only after the upload of its last content.
  EXPECT_FALSE(fs::exists(file));
}

// A file that changes while its upload runs is sent again afterwards without another
// request: rewritten in place, or replaced by a file of the same size and time.
TEST_F(UploadsQueue, AFileChangedDuringItsUploadIsSentAgainWithoutANewRequest) {
  enum class Change { InPlace, ReplacedKeepingItsTime };
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {{"in-place.txt", Change::InPlace}, {"replaced.txt", Change::ReplacedKeepingItsTime}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->faults().add("doCompleteUpload", {Fault::stall_until_released()});
    if (!form) MakeForm();
    const size_t completes = svc->log().entries_for("doCompleteUpload").size();
    const auto file = CacheFile(c.name, "version 1");
    Request(file, std::string("S:\\Docs\\") + c.name);
    ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doCompleteUpload").size() == completes + 1; }));
    if (c.change == Change::InPlace) {
      WriteFile(file, "version 2");
    } else {
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      const fs::path other = file.string() + ".new";
      WriteFile(other, "version 2");
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
      ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
    }
    svc->release_stalls();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(StoredContent(c.name), "version 2");
    EXPECT_EQ(svc->log().entries_for("doCompleteUpload").size(), completes + 2);
  }
}

TEST_F(UploadsQueue, AFileChangedUnderAFailingTryIsSentByTheNextTry) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  MakeForm();
  const auto file = CacheFile("draft.txt", "version 1");
  Request(file, "S:\\Docs\\draft.txt");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  WriteFile(file, "version 2, longer");
  EXPECT_EQ(Request(file, "S:\\Docs\\draft.txt"), 1);
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("draft.txt"), "version 2, longer");
  // The try that sent the new content needs no upload after it.
  EXPECT_EQ(svc->log().entries_for("doCompleteUpload").size(), 1u);
}

TEST_F(UploadsQueue, AFileOpenForWritingWaitsUntilItsWriterCloses) {
  MakeForm();
  const auto file = CacheFile("open.txt", "being written");
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  Request(file, "S:\\Docs\\open.txt");
  ASSERT_TRUE(eventually([&] { return Item(file) && Item(file)->State == usWaiting; }));
  EXPECT_EQ(form->UploadStatusText(*Item(file)), "Waiting for file");
  eventually([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(Item(file)->State.load(), usWaiting);
  EXPECT_TRUE(svc->log().entries_for("doInitUpload").empty());
  ASSERT_EQ(::write(fd, " and more", 9), 9);
  ::close(fd);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("open.txt"), "being written and more");
}

TEST_F(UploadsQueue, DeletingAFileThatWaitsEndsItsWaitAndRemovesIt) {
  MakeForm();
  const auto file = CacheFile("short.txt", "x");
  const int fd = ::open(file.c_str(), O_WRONLY);
  Request(file, "S:\\Docs\\short.txt");
  ASSERT_TRUE(eventually([&] { return Item(file) && Item(file)->State == usWaiting; }));
  fs::remove(file);
  ::close(fd);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(svc->log().entries_for("doInitUpload").empty());
}

TEST_F(UploadsQueue, UploadedFilesAreDeletedOnlyByTheirRules) {
  struct Case {
    const char* name;
    std::string where;  // "cache", "temp", "tempsub", "other"
    std::int64_t size;
    bool deleteOn;
    bool deleted;
  };
  const std::int64_t mib = 1048576;
  const std::vector<Case> cases = {
      {"temp copy, small", "temp", 10, false, true},
      {"cache copy, small, rule off", "cache", 10, false, false},
      {"cache copy of exactly the size", "cache", mib, true, false},
      {"cache copy one byte larger", "cache", mib + 1, true, true},
      {"cache copy larger, rule off", "cache", mib + 1, false, false},
      {"user's own folder, larger, rule on", "other", mib + 1, true, false},
      {"below the temp folder", "tempsub", 10, false, false},
  };
  RegWriteString(platform::Registry::CurrentUser, kDriveSettingsKey, "FileCacheDeleteUploadSize", "1");
  int n = 0;
  for (const auto& c : cases) {
    RegWriteString(platform::Registry::CurrentUser, kDriveSettingsKey, "FileCacheDeleteUpload", c.deleteOn ? "1" : "0");
    MakeForm();
    const std::string name = "d" + std::to_string(++n) + ".bin";
    fs::path path;
    if (c.where == "cache") path = fs::path(cache) / "Docs" / name;
    else if (c.where == "temp") path = fs::path(TempFolder()) / name;
    else if (c.where == "tempsub") path = fs::path(TempFolder()) / "sub" / name;
    else path = fs::path(tarvik_test::TestDir("mine")) / name;
    WriteFile(path, std::string(static_cast<std::size_t>(c.size), 'x'));
    Request(path, "S:\\Docs\\" + name);
    ASSERT_TRUE(Idle()) << c.name;
    EXPECT_EQ(Stored(name).has_value(), true) << c.name;
    EXPECT_EQ(!fs::exists(path), c.deleted) << c.name;
    form.reset();
  }
}

TEST_F(UploadsQueue, ACloseRequestStartsNothingAndEndsOnceIdle) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "1");
  MakeForm();
  const auto a = CacheFile("a.txt", "a");
  const auto b = CacheFile("b.txt", "b");
  Request(a, "S:\\Docs\\a.txt");
  Request(b, "S:\\Docs\\b.txt");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  form->CloseMessageReceived();
  EXPECT_TRUE(form->CloseRequested());
  EXPECT_EQ(ended, 0) << "an upload still runs";
  svc->release_stalls();
  ASSERT_TRUE(eventually([&] { return ended == 1; }));
  EXPECT_EQ(StoredContent("a.txt"), "a");
  EXPECT_FALSE(Stored("b.txt")) << "nothing starts after a close request";
  TUploadCache saved;
  saved.LoadFromFile(savedQueue);
  ASSERT_EQ(saved.Entries().size(), 1u);
  EXPECT_EQ(saved.Entries()[0].first, b.string());
}

TEST_F(UploadsQueue, ARequestAfterACloseRequestKeepsTheProgramWorking) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "1");
  MakeForm();
  const auto a = CacheFile("a.txt", "a");
  Request(a, "S:\\Docs\\a.txt");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  form->CloseMessageReceived();
  const auto c = CacheFile("c.txt", "c");
  Request(c, "S:\\Docs\\c.txt");
  EXPECT_FALSE(form->CloseRequested());
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("c.txt"), "c");
  EXPECT_EQ(ended, 0);
}

TEST_F(UploadsQueue, ACloseRequestWithAnEmptyQueueEndsAtOnce) {
  MakeForm();
  form->CloseMessageReceived();
  EXPECT_EQ(ended, 1);
}

TEST_F(UploadsQueue, TheSavedQueueIsRestoredWithoutMissingFilesAndRewritten) {
  const auto a = CacheFile("a.txt", "restored a");
  const auto b = CacheFile("b.txt", "restored b");
  TUploadCache saved;
  saved.Add(a.string(), {"", std::to_string(folder), "S:\\Docs\\a.txt", ""});
  saved.Add((fs::path(cache) / "gone.txt").string(), {"", std::to_string(folder), "S:\\Docs\\gone.txt", ""});
  saved.Add(b.string(), {"", std::to_string(folder), "S:\\Docs\\b.txt", "pw"});
  ASSERT_TRUE(saved.SaveToFile(savedQueue));
  svc->faults().add("doInitUpload", {Fault::stall_until_released(), Fault::stall_until_released()});
  MakeForm(true);
  EXPECT_EQ(form->UploadsList().Count(), 2u);
  TUploadCache now;
  EXPECT_TRUE(now.LoadFromFile(savedQueue).Complete);
  ASSERT_EQ(now.Entries().size(), 2u) << "the file holds the queue";
  EXPECT_EQ(now.Entries()[1].second.Password, "pw");
  const auto resumed = LogLines("queued.resumed");
  EXPECT_NE(std::find(resumed.begin(), resumed.end(), a.string() + " [10 B]"), resumed.end());
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 2; }));
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("a.txt"), "restored a");
  EXPECT_FALSE(fs::exists(savedQueue));
}

TEST_F(UploadsQueue, ADamagedSavedQueueIsKeptAndItsSoundEntriesRestored) {
  const auto a = CacheFile("a.txt", "a");
  const auto b = CacheFile("b.txt", "b");
  TUploadCache saved;
  saved.Add(a.string(), {"", std::to_string(folder), "S:\\Docs\\a.txt", ""});
  saved.Add(b.string(), {"", std::to_string(folder), "S:\\Docs\\b.txt", ""});
  std::string bytes = saved.Serialize();
  bytes.resize(bytes.size() - 6);  // cut in the second entry
  WriteFile(savedQueue, bytes);
  MakeForm();
  // Before the restore (sign-in still to come) a new request must not lose the old queue.
  const auto c = CacheFile("c.txt", "c");
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  Request(c, "S:\\Docs\\c.txt");
  TUploadCache before;
  before.LoadFromFile(savedQueue);
  ASSERT_EQ(before.Entries().size(), 2u);
  EXPECT_EQ(before.Entries()[0].first, a.string());
  EXPECT_EQ(process_test::read_file(savedQueue + ".damaged"), bytes);

  form->GetCachedFiles();
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : drive->Of("notify"))
      if (n.strings[1].find("saved upload queue was damaged") != std::string::npos) return true;
    return false;
  }));
  bool logged = false;
  for (const auto& line : LogLines("error")) logged |= line.find("is damaged") != std::string::npos;
  EXPECT_TRUE(logged);
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() >= 1; }));
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("a.txt"), "a");
  EXPECT_EQ(StoredContent("c.txt"), "c");
}

TEST_F(UploadsQueue, SettingsFollowTheirRules) {
  struct Case {
    const char* value;  // nullptr: not set
    int parallel;
  };
  for (const Case& c : {Case{nullptr, 3}, Case{"0", 3}, Case{"-2", 3}, Case{"abc", 3}, Case{"1", 1}, Case{"5", 5}}) {
    if (c.value)
      RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", c.value);
    else
      RegRemoveValue(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers");
    EXPECT_EQ(ReadUploaderSettings().ParallelTransfers, c.parallel) << (c.value ? c.value : "unset");
  }
  struct Logging {
    const char* value;
    bool on;
  };
  for (const Logging& c : {Logging{nullptr, true}, Logging{"1", true}, Logging{"0", false}, Logging{"yes", false}}) {
    if (c.value)
      RegWriteString(platform::Registry::CurrentUser, kDriveSettingsKey, "LoggingEnabled", c.value);
    else
      RegRemoveValue(platform::Registry::CurrentUser, kDriveSettingsKey, "LoggingEnabled");
    EXPECT_EQ(ReadUploaderSettings().LoggingEnabled, c.on) << (c.value ? c.value : "unset");
  }
  RegWriteString(platform::Registry::CurrentUser, kDriveSettingsKey, "FileCacheDeleteUploadSize", "x");
  EXPECT_EQ(ReadUploaderSettings().DeleteSizeMB, 50);
  // The settings message reads them again.
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "2");
  MakeForm();
  EXPECT_EQ(form->Settings().ParallelTransfers, 2);
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "4");
  msg::broadcast(VelmoSettingsMessage, 0, 0);
  EXPECT_TRUE(eventually([&] { return form->Settings().ParallelTransfers == 4; }));
}

TEST_F(UploadsQueue, TheWindowListsTheQueueAndItsCommandsAct) {
  svc->faults().add("doInitUpload", {Fault::api_error("error", "Denied"), Fault::api_error("error", "Denied"),
                                     Fault::api_error("error", "Denied"), Fault::api_error("error", "Denied")});
  MakeForm();
  form->ShowUploadsWindow();
  ASSERT_TRUE(eventually([&] { return form->isVisible(); }));
  const auto file = CacheFile("listed.txt", "listed");
  Request(file, "S:\\Docs\\listed.txt");
  ASSERT_TRUE(eventually([&] { return Item(file) && Item(file)->State == usFailed && form->RunningThreads() == 0; }));
  ASSERT_TRUE(eventually([&] { return form->Model()->rowCount() == 1; }));
  auto* model = form->Model();
  EXPECT_EQ(model->headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Status");
  EXPECT_EQ(model->data(model->index(0, 0), Qt::DisplayRole).toString(), "listed.txt");
  EXPECT_EQ(model->data(model->index(0, 2), Qt::DisplayRole).toString().toStdString(), FormatKBSize(6));
  EXPECT_EQ(model->data(model->index(0, 3), Qt::DisplayRole).toString(), "Denied");
  // The file's time in the locale's short date and long time (asked twice: the second
  // answer comes from the texts already made).
  TDateTimeParts t;
  ASSERT_TRUE(DecodeDateTime(Item(file)->DateModified(), t));
  const QLocale locale;
  const QString shown = locale.toString(QDate(t.year, t.month, t.day), QLocale::ShortFormat) + " " +
                        locale.toString(QTime(t.hour, t.minute, t.second), QLocale::LongFormat);
  for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(model->data(model->index(0, 1), Qt::DisplayRole).toString(), shown);

  // Without a selection the menu offers nothing; with one, what the state allows.
  form->UpdateActionsMenu();
  for (auto* a : form->ActionsMenu()->actions()) EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
  form->ListView()->setCurrentIndex(model->index(0, 0));
  form->UpdateActionsMenu();
  const auto actions = form->ActionsMenu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "Retry upload");
  EXPECT_TRUE(actions[0]->isEnabled());
  EXPECT_TRUE(actions[1]->isEnabled());
  EXPECT_TRUE(actions[2]->isEnabled());

  // Closing the window hides it; the program goes on.
  form->close();
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->KeepOpen());
  EXPECT_EQ(ended, 0);

  // "Retry upload" runs it again (the faults are used up).
  form->RetryUpload(0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("listed.txt"), "listed");
}

TEST_F(UploadsQueue, AShownRequestBringsTheWindowUpUntilTheQueueIsEmpty) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  MakeForm();
  EXPECT_FALSE(form->isVisible());
  // The hidden kind of request leaves the window alone.
  const auto quiet = CacheFile("quiet.txt", "q");
  Request(quiet, "S:\\Docs\\quiet.txt");
  EXPECT_FALSE(form->isVisible());
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  const auto shown = CacheFile("shown.txt", "s");
  const TUploadRequest request{"", std::to_string(folder), shown.string(), "S:\\Docs\\shown.txt", "", ""};
  EXPECT_EQ(msg::send_copy_data(form->Handle(), 0, msg::register_message(kFileMessageName), WriteUploadRequest(request),
                                std::chrono::seconds(5)),
            1);
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(form->KeepOpen());
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  // Started hidden: the window goes again at the next tick once the queue is empty.
  EXPECT_TRUE(eventually([&] { return !form->isVisible(); }));
  // ".Show" keeps it up.
  msg::broadcast(RegisterShowMessage(), 0, 0);
  ASSERT_TRUE(eventually([&] { return form->isVisible(); }));
  EXPECT_TRUE(form->KeepOpen());
  eventually([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(form->isVisible());
}

TEST_F(UploadsQueue, RemoveUploadStopsARunningUploadAndDropsIt) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  MakeForm();
  form->ShowUploadsWindow();
  const auto file = CacheFile("dropped.txt", "dropped");
  Request(file, "S:\\Docs\\dropped.txt");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  auto item = Item(file);
  ASSERT_TRUE(item);
  form->DiscardUpload(0);
  EXPECT_TRUE(form->UploadsList().Empty());
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0; }));
  EXPECT_FALSE(item->ThreadRunning);
  EXPECT_FALSE(Stored("dropped.txt"));
  EXPECT_TRUE(fs::exists(file)) << "removing an upload never deletes the file";
  EXPECT_FALSE(fs::exists(savedQueue));
  for (const auto& n : drive->Of("notify")) EXPECT_EQ(n.strings[1].find("Upload of"), std::string::npos);
}

TEST_F(UploadsQueue, TheWindowsEndSavesWhatIsLeft) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "1");
  MakeForm();
  const auto a = CacheFile("a.txt", "a");
  const auto b = CacheFile("b.txt", "b");
  Request(a, "S:\\Docs\\a.txt", "", "secret");
  Request(b, "S:\\Docs\\b.txt");
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 1; }));
  form.reset();  // stops the running upload
  TUploadCache saved;
  EXPECT_TRUE(saved.LoadFromFile(savedQueue).Complete);
  ASSERT_EQ(saved.Entries().size(), 2u);
  EXPECT_EQ(saved.Entries()[0].second.Password, "secret");
  EXPECT_EQ(process_test::read_file(savedQueue).find("secret"), std::string::npos);
}

TEST_F(UploadsQueue, LocalPathsDifferingOnlyInCaseAreTwoUploads) {
  // Restored: two saved entries whose paths differ in case stay two, and stay saved.
  const auto lower = CacheFile("memo.txt", "lower memo");
  const auto upper = CacheFile("Memo.txt", "upper memo");
  TUploadCache saved;
  saved.Add(lower.string(), {"", std::to_string(folder), "S:\\Docs\\one.txt", ""});
  saved.Add(upper.string(), {"", std::to_string(folder), "S:\\Docs\\two.txt", ""});
  ASSERT_TRUE(saved.SaveToFile(savedQueue));
  const auto stall = Fault::stall_until_released();
  svc->faults().add("doInitUpload", {stall, stall, stall});
  MakeForm(true);
  EXPECT_EQ(form->UploadsList().Count(), 2u);
  TUploadCache rewritten;
  EXPECT_TRUE(rewritten.LoadFromFile(savedQueue).Complete);
  EXPECT_EQ(rewritten.Entries().size(), 2u);

  // Taken in: a request for a third spelling while the others upload is a third item.
  const auto shout = CacheFile("MEMO.txt", "loud memo");
  EXPECT_EQ(Request(shout, "S:\\Docs\\three.txt"), 1);
  EXPECT_EQ(form->UploadsList().Count(), 3u);
  ASSERT_TRUE(Item(shout));
  EXPECT_EQ(Item(shout)->CloudName(), "S:\\Docs\\three.txt");
  EXPECT_EQ(Item(lower)->CloudName(), "S:\\Docs\\one.txt");

  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == 3; }));
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("one.txt"), "lower memo");
  EXPECT_EQ(StoredContent("two.txt"), "upper memo");
  EXPECT_EQ(StoredContent("three.txt"), "loud memo");
}

TEST_F(UploadsQueue, ARequestThatCannotBeSavedIsRefusedUntilItCanBe) {
  // The saved queue's folder is missing: nothing can be written there.
  const std::string folderOfQueue = tarvik_test::TestDir("unsaved") + "/missing";
  savedQueue = folderOfQueue + "/Velmo.Drive.Uploads";
  MakeForm();
  const auto file = CacheFile("kept.txt", "kept by the drive");
  EXPECT_EQ(Request(file, "S:\\Docs\\kept.txt"), 0) << "the drive keeps what we could not save";
  EXPECT_TRUE(form->UploadsList().Empty());
  bool logged = false;
  for (const auto& line : LogLines("error"))
    logged |= line == file.string() + " - The upload queue cannot be saved; the request is refused";
  EXPECT_TRUE(logged);

  // The drive asks again once the queue can be saved.
  fs::create_directories(folderOfQueue);
  EXPECT_EQ(Request(file, "S:\\Docs\\kept.txt"), 1);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("kept.txt"), "kept by the drive");
}

TEST_F(UploadsQueue, AnUnreadableSavedQueueIsNeverOverwrittenButSetAside) {
  // A saved queue that cannot be opened (here: a link, which is never followed) holds
  // work we cannot see; no save of this run may replace it. It is moved aside, whole, and
  // new requests are saved and uploaded as usual.
  const std::string target = tarvik_test::TestDir("elsewhere") + "/queue";
  TUploadCache old;
  old.Add((fs::path(cache) / "old.txt").string(), {"", std::to_string(folder), "S:\\Docs\\old.txt", ""});
  ASSERT_TRUE(old.SaveToFile(target));
  const std::string bytes = process_test::read_file(target);
  fs::create_directories(fs::path(savedQueue).parent_path());
  fs::create_symlink(target, savedQueue);
  // A name taken by an earlier set-aside is never reused.
  fs::create_symlink(target, savedQueue + ".unreadable");

  MakeForm(true);
  bool logged = false;
  for (const auto& line : LogLines("error"))
    logged |= line.find("cannot be read") != std::string::npos && line.find(".unreadable.1") != std::string::npos;
  EXPECT_TRUE(logged);
  const auto file = CacheFile("new.txt", "new");
  EXPECT_EQ(Request(file, "S:\\Docs\\new.txt"), 1);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("new.txt"), "new");
  form.reset();  // the end saves too

  ASSERT_TRUE(fs::is_symlink(savedQueue + ".unreadable.1"));
  EXPECT_EQ(fs::read_symlink(savedQueue + ".unreadable.1"), target);
  EXPECT_EQ(fs::read_symlink(savedQueue + ".unreadable"), target);
  EXPECT_EQ(process_test::read_file(target), bytes);
}

TEST_F(UploadsQueue, ARequestWhileTheUploadIsBeingFinishedIsNotLost) {
  // The newer content's request comes right after the thread has found the file
  // unchanged: it must still be sent, as a new item once the old one is done.
  const auto file = CacheFile("draft.txt", "version 1");
  std::thread sender;
  std::atomic<bool> fired{false};
  std::atomic<msg::LResult> answer{-1};
  afterChangeCheck = [&](const std::string&) {
    if (fired.exchange(true)) return;
    WriteFile(file, "version 2, longer");
    // As the drive does: the newer request carries the id that the report gave.
    const auto reports = drive->Of("report");
    const TUploadRequest newer{reports.empty() ? "" : reports[0].strings[0], std::to_string(folder), file.string(),
                               "S:\\Docs\\draft.txt", "", ""};
    std::promise<void> sent;
    auto done = sent.get_future();
    sender = std::thread([&, newer, sent = std::move(sent)]() mutable {
      answer = msg::send_copy_data(form->Handle(), 0, msg::register_message(kFileMessageNoWindowName),
                                   WriteUploadRequest(newer), std::chrono::seconds(30))
                   .value_or(-2);
      sent.set_value();
    });
    // Give the request its chance to be taken in now: a queue that lets it in here loses it.
    done.wait_for(std::chrono::seconds(2));
  };
  MakeForm();
  EXPECT_EQ(Request(file, "S:\\Docs\\draft.txt"), 1);
  ASSERT_TRUE(eventually([&] { return answer != -1; }));
  sender.join();
  EXPECT_EQ(answer, 1);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("draft.txt"), "version 2, longer");
  EXPECT_EQ(svc->log().entries_for("doCompleteUpload").size(), 2u);
  auto children = svc->files().children(alice.id, folder);
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 1u) << "the newer content is a version of the same file";
}

TEST_F(UploadsQueue, AFilePasswordTheKeyCannotOpenKeepsItsUploadFailedAndSaved) {
  const auto locked = CacheFile("locked.txt", "needs its password");
  const auto plain = CacheFile("plain.txt", "plain");
  TUploadCache saved;
  saved.Add(locked.string(), {"", std::to_string(folder), "S:\\Docs\\locked.txt", "pw"});
  saved.Add(plain.string(), {"", std::to_string(folder), "S:\\Docs\\plain.txt", ""});
  ASSERT_TRUE(saved.SaveToFile(savedQueue));
  const auto storedPassword = [&] {
    const std::string bytes = process_test::read_file(savedQueue);
    TStringSequenceReader r(bytes);
    r.ReadListMark(kSeqListBegin);
    for (int i = 0; i < 4; ++i) r.ReadString();
    return r.ReadString();
  };
  const std::string sealed = storedPassword();
  ASSERT_EQ(sealed.rfind(kProtectedPasswordMark, 0), 0u);

  // The key cannot be read while the queue is restored.
  const std::string key = platform::data_protection::key_file();
  const std::string goodKey = process_test::read_file(key);
  ASSERT_EQ(goodKey.size(), 32u);
  {
    struct Restore {
      std::string path, bytes;
      ~Restore() { WriteFile(path, bytes); }
    } restore{key, goodKey};
    WriteFile(key, goodKey.substr(1));
    MakeForm(true);
  }

  ASSERT_TRUE(Item(locked));
  EXPECT_EQ(Item(locked)->State.load(), usFailed);
  EXPECT_EQ(form->UploadStatusText(*Item(locked)), kPasswordSealedStatus);
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : drive->Of("notify"))
      if (n.strings[1] == "There are failed uploads.") return true;
    return false;
  }));
  // Neither a retry of failed uploads, "Upload All" nor "Retry upload" sends it.
  form->NetworkChanged();
  form->UploadAll();
  form->RetryUpload(0);
  ASSERT_TRUE(eventually([&] { return Stored("plain.txt").has_value() && form->RunningThreads() == 0; }));
  EXPECT_FALSE(Stored("locked.txt"));
  EXPECT_EQ(Item(locked)->State.load(), usFailed);
  EXPECT_EQ(form->UploadsList().Count(), 1u);

  // Saved as it was stored; with the key back the next run sends it.
  form.reset();
  EXPECT_EQ(storedPassword(), sealed);
  MakeForm(true);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("locked.txt"), "needs its password");
}

}  // namespace

// Uploads that fail on the way to the server come back by themselves: after 10 s, 30 s
// and a minute, then at each 5-minute pass; the pauses go through the client's clock.
TEST_F(UploadsQueue, AnUploadThatFailedOnTheWayIsTriedAgainAfterGrowingPauses) {
  MakeForm();
  const auto file = CacheFile("outage.txt", "written during the outage");
  svc->stop();
  ASSERT_EQ(Request(file, "S:\\Docs\\outage.txt"), 1);

  // Three more runs, each after its pause; the fifth waits for the 5-minute pass.
  ASSERT_TRUE(eventually([&] {
    return form->RunningThreads() == 0 && Item(file) && Item(file)->State == usFailed && Item(file)->TransportFailures == 4;
  })) << (Item(file) ? Item(file)->Status() : "gone");
  EXPECT_NE(Item(file)->Status().find("Could not connect to the server."), std::string::npos) << Item(file)->Status();
  std::vector<std::chrono::milliseconds> retryPauses;
  for (auto pause : clock->Pauses())
    if (pause >= std::chrono::seconds(10)) retryPauses.push_back(pause);
  EXPECT_EQ(retryPauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10), std::chrono::seconds(30),
                                                                  std::chrono::minutes(1)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Item(file)->TransportFailures, 4);
  // One notice for the run of failures.
  int notices = 0;
  for (const auto& n : drive->Of("notify"))
    if (n.strings[1].rfind("Upload of outage.txt failed.", 0) == 0) ++notices;
  EXPECT_EQ(notices, 1);

  std::string error;
  ASSERT_TRUE(svc->start(&error)) << error;
  form->QueueListProcessing(false, true);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("outage.txt"), "written during the outage");
}

// A clock whose pauses are real, so that a retry pause can outlast the test.
struct RealPauses : tarvik_test::FakeClock {
  std::chrono::milliseconds PauseLength(std::chrono::milliseconds Rule) override { return Rule; }
};

TEST_F(UploadsQueue, AnUploadThatSucceedsSendsTheFailedOnesAtOnceAndRefusalsStayFailed) {
  SetTarvikClock(std::make_shared<RealPauses>());
  MakeForm();
  const auto failed = CacheFile("failed.txt", "failed first");
  svc->stop();
  ASSERT_EQ(Request(failed, "S:\\Docs\\failed.txt"), 1);
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0 && Item(failed) && Item(failed)->State == usFailed; }));
  EXPECT_EQ(Item(failed)->TransportFailures, 1);
  std::string error;
  ASSERT_TRUE(svc->start(&error)) << error;

  // Refused by the server: failed, and left so.
  const auto refusal = Fault::api_error("error_invalid_name", "Invalid file name.");
  svc->faults().add("doInitUpload", {refusal, refusal, refusal, refusal});
  const auto refused = CacheFile("refused.txt", "refused");
  ASSERT_EQ(Request(refused, "S:\\Docs\\refused.txt"), 1);
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0 && Item(refused) && Item(refused)->State == usFailed; }));
  EXPECT_EQ(Item(refused)->TransportFailures, 0);
  EXPECT_EQ(StoredContent("failed.txt"), "<missing>") << "its pause is not over";

  // The next upload that goes through sends the one that failed on the way, long
  // before its 10 s.
  const auto later = CacheFile("later.txt", "goes through");
  ASSERT_EQ(Request(later, "S:\\Docs\\later.txt"), 1);
  ASSERT_TRUE(eventually([&] { return StoredContent("failed.txt") == "failed first"; }, std::chrono::seconds(8)));
  EXPECT_EQ(StoredContent("later.txt"), "goes through");
  EXPECT_EQ(Item(refused)->State, usFailed);
  EXPECT_EQ(StoredContent("refused.txt"), "<missing>");

  // A new save of the refused file makes it pending again, with the new content.
  WriteFile(refused, "saved again");
  ASSERT_EQ(Request(refused, "S:\\Docs\\refused.txt"), 1);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("refused.txt"), "saved again");
}

// The drive clears the copy's "changed" mark while it handles the report, which moves the
// file's change time: that is bookkeeping, not a new content, and sends nothing again.
TEST_F(UploadsQueue, TheDrivesMarkChangeDuringTheReportSendsNothingAgain) {
  MakeForm();
  const auto file = CacheFile("marked.txt", "saved once");
  ASSERT_EQ(::setxattr(file.c_str(), "user.velmo.changed", "1", 1, 0), 0);
  std::atomic<int> cleared{0};
  drive->onReport = [&](const TItemInfo&, const TUploadOutcome&) {
    if (::removexattr(file.c_str(), "user.velmo.changed") == 0) ++cleared;
  };
  ASSERT_EQ(Request(file, "S:\\Docs\\marked.txt", "", "", "17"), 1);
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(eventually([&] { return !drive->Of("report").empty(); }));
  eventually([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(svc->log().entries_for("doCompleteUpload").size(), 1u);
  const auto reports = drive->Of("report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, (TUploadOutcome{"17", true, false}));
}

// Every request the program took ends in one report that names the newest save behind
// it: merged into a running upload, removed by the user, its file gone, refused.
TEST_F(UploadsQueue, EveryRequestEndsInAReportOfItsNewestSave) {
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "1");
  svc->faults().add("doCompleteUpload", {Fault::stall_until_released()});
  MakeForm();
  form->ShowUploadsWindow();
  // Three saves of one file while its first upload runs: two uploads, one report of save 3.
  const auto merged = CacheFile("merged.txt", "save 1");
  ASSERT_EQ(Request(merged, "S:\\Docs\\merged.txt", "", "", "1"), 1);
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doCompleteUpload").size() == 1; }));
  WriteFile(merged, "save 2");
  ASSERT_EQ(Request(merged, "S:\\Docs\\merged.txt", "", "", "2"), 1);
  WriteFile(merged, "save 3");
  ASSERT_EQ(Request(merged, "S:\\Docs\\merged.txt", "", "", "3"), 1);
  // Waiting behind it: one the user removes, one whose file goes.
  const auto removed = CacheFile("removed.txt", "removed");
  ASSERT_EQ(Request(removed, "S:\\Docs\\removed.txt", "", "", "4"), 1);
  const auto gone = CacheFile("gone.txt", "gone");
  ASSERT_EQ(Request(gone, "S:\\Docs\\gone.txt", "", "", "5"), 1);
  ASSERT_TRUE(eventually([&] { return form->Model()->rowCount() == 3; }));
  form->ListView()->setCurrentIndex(form->Model()->index(1, 0));
  form->DiscardUpload(form->SelectedRow());
  fs::remove(gone);
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(StoredContent("merged.txt"), "save 3");

  // Refused by the server.
  const auto refusal = Fault::api_error("error_invalid_name", "Invalid file name.");
  svc->faults().add("doInitUpload", {refusal, refusal, refusal, refusal});
  const auto refused = CacheFile("refused.txt", "refused");
  ASSERT_EQ(Request(refused, "S:\\Docs\\refused.txt", "", "", "6"), 1);
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0 && Item(refused) && Item(refused)->State == usFailed; }));

  std::map<std::string, std::vector<TUploadOutcome>> byFile;
  ASSERT_TRUE(eventually([&] { return drive->Of("report").size() == 5; }));
  for (const auto& r : drive->Of("report")) byFile[r.strings[2]].push_back(r.outcome);
  using Outcomes = std::vector<TUploadOutcome>;
  // The first upload made the item (its id goes to the drive at once), the second sent save 3.
  EXPECT_EQ(byFile["S:\\Docs\\merged.txt"], (Outcomes{{"1", true, true}, {"3", true, false}}));
  EXPECT_EQ(byFile["S:\\Docs\\removed.txt"], (Outcomes{{"4", false, false}}));
  EXPECT_EQ(byFile["S:\\Docs\\gone.txt"], (Outcomes{{"5", false, false}}));
  EXPECT_EQ(byFile["S:\\Docs\\refused.txt"], (Outcomes{{"6", false, false}}));
  EXPECT_EQ(svc->log().entries_for("doCompleteUpload").size(), 2u);
}

// The drive takes back what the program holds for a file it renames, moves or deletes:
// a waiting request goes at once (also one whose thread waits for the file), a running
// upload is answered "running" until it ends.
TEST_F(UploadsQueue, AWithdrawalTakesBackWhatHasNotStartedAndWaitsForWhatRuns) {
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "2");
  svc->faults().add("doCompleteUpload", {Fault::stall_until_released()});
  MakeForm();
  const auto running = CacheFile("running.txt", "running");
  ASSERT_EQ(Request(running, "S:\\Docs\\running.txt"), 1);
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doCompleteUpload").size() == 1; }));
  const auto waiting = CacheFile("waiting.txt", "open for writing");
  const int fd = ::open(waiting.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Request(waiting, "S:\\Docs\\waiting.txt"), 1);
  ASSERT_TRUE(eventually([&] { return Item(waiting) && Item(waiting)->State == usWaiting; }));
  const auto pending = CacheFile("pending.txt", "pending");
  ASSERT_EQ(Request(pending, "S:\\Docs\\pending.txt"), 1);

  EXPECT_EQ(Withdraw(running), kWithdrawRunning);
  EXPECT_EQ(Withdraw(waiting), kWithdrawn);
  EXPECT_EQ(Withdraw(pending), kWithdrawn);
  EXPECT_EQ(Withdraw(fs::path(cache) / "never-queued.txt"), kWithdrawn);
  EXPECT_EQ(msg::send_copy_data(form->Handle(), 0, msg::register_message(kFileWithdrawMessageName), "\x07",
                                std::chrono::seconds(5))
                .value_or(-1),
            0);
  EXPECT_FALSE(Item(waiting));
  EXPECT_FALSE(Item(pending));
  ::close(fd);
  svc->release_stalls();
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(eventually([&] { return form->ReportsPending() == 0; }));
  EXPECT_EQ(Withdraw(running), kWithdrawn);
  EXPECT_EQ(StoredContent("running.txt"), "running");
  EXPECT_EQ(StoredContent("waiting.txt"), "<missing>");
  EXPECT_EQ(StoredContent("pending.txt"), "<missing>");
  // Given back, not ended: no report for them.
  ASSERT_TRUE(eventually([&] { return !drive->Of("report").empty(); }));
  eventually([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(drive->Of("report").size(), 1u);
  EXPECT_EQ(drive->Of("report")[0].strings[2], "S:\\Docs\\running.txt");
}

// An upload that stored the file while newer content came is waited for only until it
// has stored it: the next upload, which waits for the file to be closed, is taken back at
// once (the drive's rename or delete does not wait for it). The new item's id goes to the
// drive first: while the drive has not taken that report, the withdrawal says "running".
TEST_F(UploadsQueue, AWithdrawalAfterAnUploadThatFoundNewerContentTakesTheNextUploadBack) {
  MakeForm();
  for (const bool reportRefused : {false, true}) {
    SCOPED_TRACE(reportRefused ? "the id's report refused at first" : "the id's report taken");
    const std::string name = reportRefused ? "refused.txt" : "taken.txt";
    const std::size_t reportsBefore = drive->Of("report").size();
    svc->faults().add("doCompleteUpload", {Fault::stall_until_released()});
    drive->refuseReports = reportRefused;
    const auto file = CacheFile(name, "first");
    ASSERT_EQ(Request(file, "S:\\Docs\\" + name, "", "", "1"), 1);
    ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doCompleteUpload").size() == 1; }));
    // Newer content, still open for writing, and its request.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "second", 6), 6);
    ASSERT_EQ(Request(file, "S:\\Docs\\" + name, "", "", "2"), 1);
    EXPECT_EQ(Withdraw(file), kWithdrawRunning) << "its completion went out";

    svc->faults().clear();
    svc->release_stalls();
    ASSERT_TRUE(eventually([&] {
      return StoredContent(name) == "first" && Item(file) && Item(file)->ThreadRunning && Item(file)->State == usWaiting;
    }));
    if (reportRefused) {
      ASSERT_TRUE(eventually([&] { return !drive->Of("refused report").empty(); }));
      EXPECT_EQ(Withdraw(file), kWithdrawRunning) << "the drive has not taken the item's id";
      ASSERT_TRUE(Item(file));
      drive->refuseReports = false;
    }
    ASSERT_TRUE(eventually([&] { return form->ReportsPending() == 0; }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Withdraw(file), kWithdrawn);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_FALSE(Item(file));
    // Its thread, which waited for the file to be closed, leaves at once.
    EXPECT_TRUE(eventually([&] { return form->RunningThreads() == 0; }, std::chrono::milliseconds(1500)));
    ::close(fd);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(StoredContent(name), "first") << "the withdrawn upload went on";
    const auto reports = drive->Of("report");
    ASSERT_EQ(reports.size(), reportsBefore + 1);
    EXPECT_EQ(reports.back().outcome, (TUploadOutcome{"1", true, true})) << "only the id, which more would follow";
    svc->log().clear();
  }
}

// The user's Exit tells the drive, so that it does not start the program again.
TEST_F(UploadsQueue, TheUsersExitTellsTheDrive) {
  MakeForm();
  form->ShowUploadsWindow();
  ASSERT_TRUE(eventually([&] { return form->isVisible(); }));
  auto* exitButton = form->findChild<QToolButton*>("btExit");
  ASSERT_TRUE(exitButton);
  exitButton->click();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(drive->Of(kUploaderClosedMessageName).size(), 1u);
}

TEST(UploadFailure, TransportFailuresAreToldFromTheServersRefusals) {
  struct Case {
    const char* status;
    bool transport;
  } cases[] = {
      {"Could not connect to the server.", true},
      {"Could not sign in. Could not connect to the server.", true},
      {"The request timed out.", true},
      {"The connection to the server was broken off.", true},
      {"The server sent an answer that is not valid.", true},
      {"Cannot send request (503 Service Unavailable)", true},
      {"Cannot send request (500 )", true},
      {"Cannot send request (unknown error). Please check your connection.", true},
      {"No token received. Please check your connection settings and whether you are not being blocked by "
       "firewall, proxy or anti-virus settings.",
       true},
      {"Cannot send request (403 Forbidden)", false},
      {"Cannot send request (413 Payload Too Large)", false},
      {"Invalid file name.", false},
      {"Not enough space", false},
      {"Could not sign in. Wrong user name or password.", false},
      {"The action has been cancelled.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTransportFailure(c.status), c.transport) << c.status;
}

namespace {

// The notices of the drive whose text starts with Prefix.
int NoticesStartingWith(FakeDrive& Drive, const std::string& Prefix) {
  int n = 0;
  for (const auto& notice : Drive.Of("notify"))
    if (notice.strings[1].rfind(Prefix, 0) == 0) ++n;
  return n;
}

}  // namespace

// Items named on the server in a way the upload refuses (made there through other means)
// take their new content by their id: the same item holds it, under its own name, and
// no notice is raised. The name never goes to the service.
TEST_F(UploadsQueue, AFileWhoseNameTheServiceRefusesGoesByItsId) {
  MakeForm();
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"newline", "two\nlines.txt"},
      {"control byte", "bell\x07.txt"},
      {"DEL", "del\x7F.txt"},
      {"not UTF-8", "caf\xE9.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t id = svc->files().create_file(alice.id, folder, c.name, "server version");
    ASSERT_GT(id, 0);
    const auto file = CacheFile(c.name, "edited on the drive");
    const auto inits = svc->log().entries_for("doInitUpload").size();
    ASSERT_EQ(Request(file, "S:\\Docs\\" + c.name, std::to_string(id)), 1);
    ASSERT_TRUE(Idle());
    const auto item = svc->files().item(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(process_test::read_file(svc->files().content_path(id)), "edited on the drive");
    EXPECT_EQ(svc->files().children(alice.id, folder)->size(), static_cast<std::size_t>(&c - cases + 1))
        << "a second item appeared";
    const auto logged = svc->log().entries_for("doInitUpload");
    ASSERT_EQ(logged.size(), inits + 1);
    const auto& args = logged.back().arguments;
    ASSERT_EQ(args.size(), 26u);
    EXPECT_EQ(args[10], std::to_string(id));
    EXPECT_TRUE(IsUploadableFileName(args[0])) << args[0];
    EXPECT_EQ(args[0].find(c.name), std::string::npos);
    // The drive hears of the upload under the drive path it sent, byte for byte.
    ASSERT_TRUE(eventually([&] {
      for (const auto& report : drive->Of("report"))
        if (report.strings[0] == std::to_string(id)) return report.strings[2] == "S:\\Docs\\" + c.name;
      return false;
    }));
  }
  EXPECT_TRUE(drive->Of("notify").empty());
}

// A new file (no id) whose name the service refuses cannot go: it fails at once without
// a request, tells the user once, and retry passes tell nothing more.
TEST_F(UploadsQueue, ANewFileWithARefusedNameFailsOnceWithoutAServerCall) {
  MakeForm();
  const auto file = CacheFile("new\x01" "file.txt", "never sent");
  ASSERT_EQ(Request(file, "S:\\Docs\\new\x01" "file.txt"), 1);
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0 && Item(file) && Item(file)->State == usFailed; }));
  EXPECT_EQ(Item(file)->Status(), "Invalid file name.");
  for (int i = 0; i < 3; ++i) {
    form->NetworkChanged();
    ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0 && Item(file)->State == usFailed; }));
  }
  EXPECT_TRUE(svc->log().entries_for("doInitUpload").empty());
  EXPECT_EQ(NoticesStartingWith(*drive, "Upload of new\x01" "file.txt failed.\r\nInvalid file name."), 1);
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : drive->Of("report"))
      if (r.outcome.Uploaded == false) return true;
    return false;
  }));
}

// One notice per failure: the passes that follow every intake, upload, status and retry
// never repeat it; the 5-minute pass reminds; a new save that fails again tells again.
TEST_F(UploadsQueue, ARefusedUploadIsToldOnceWhateverThePassesThatFollow) {
  const auto refusal = Fault::api_error("error", "Invalid file name.");
  svc->faults().add("doInitUpload", {refusal, refusal, refusal, refusal});
  MakeForm();
  const auto refused = CacheFile("refused.txt", "refused");
  ASSERT_EQ(Request(refused, "S:\\Docs\\refused.txt"), 1);
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0 && Item(refused) && Item(refused)->State == usFailed; }));
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), 4u);

  // Other uploads come and go, each with its passes; the network changes and the failed
  // upload is tried again and refused again.
  for (int i = 0; i < 3; ++i) {
    const auto other = CacheFile("other" + std::to_string(i) + ".txt", "fine");
    ASSERT_EQ(Request(other, "S:\\Docs\\other" + std::to_string(i) + ".txt"), 1);
    ASSERT_TRUE(eventually([&] { return StoredContent("other" + std::to_string(i) + ".txt") == "fine"; }));
    form->QueueListProcessing(false);
  }
  const auto before = svc->log().entries_for("doInitUpload").size();
  svc->faults().add("doInitUpload", {refusal, refusal, refusal, refusal});
  form->NetworkChanged();
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() == before + 4; }));
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0 && Item(refused)->State == usFailed; }));
  form->QueueListProcessing(false);
  eventually([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(NoticesStartingWith(*drive, "Upload of refused.txt failed."), 1);
  EXPECT_EQ(NoticesStartingWith(*drive, "There are failed uploads."), 0);

  // The 5-minute pass reminds of it, once per pass.
  form->QueueListProcessing(false, true);
  ASSERT_TRUE(eventually([&] { return NoticesStartingWith(*drive, "There are failed uploads.") == 1; }));
  form->QueueListProcessing(false);
  eventually([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(NoticesStartingWith(*drive, "There are failed uploads."), 1);

  // A new save is a new failure.
  svc->faults().add("doInitUpload", {refusal, refusal, refusal, refusal});
  WriteFile(refused, "saved again");
  ASSERT_EQ(Request(refused, "S:\\Docs\\refused.txt"), 1);
  ASSERT_TRUE(eventually([&] { return NoticesStartingWith(*drive, "Upload of refused.txt failed.") == 2; }));
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0 && Item(refused)->State == usFailed; }));
}

// The drive's withdrawal of a file whose bytes are on their way stops the transfer at once:
// nothing is stored, nothing is reported, the item is gone. Only an upload whose completion
// went out is waited for (see above).
TEST_F(UploadsQueue, AWithdrawalStopsATransferBeforeItsCompletionAndNothingIsStored) {
  MakeForm();
  testservice::NetworkConditions slow;
  slow.rate_up = 100 * 1024;
  svc->set_conditions(slow);
  const auto file = CacheFile("slow.bin", std::string(2 << 20, 's'));
  ASSERT_EQ(Request(file, "S:\\Docs\\slow.bin", "", "", "7"), 1);
  ASSERT_TRUE(eventually([&] { return !svc->log().entries_for("doInitUpload").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Withdraw(file), kWithdrawn);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(Item(file));
  ASSERT_TRUE(eventually([&] { return form->RunningThreads() == 0; }, std::chrono::seconds(10)))
      << "the transfer went on";
  svc->set_conditions({});
  eventually([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_TRUE(svc->log().entries_for("doCompleteUpload").empty());
  EXPECT_EQ(StoredContent("slow.bin"), "<missing>");
  EXPECT_TRUE(drive->Of("report").empty()) << "the drive took it back: no report";
  EXPECT_FALSE(fs::exists(savedQueue));

  // The thread and kept client that ran the stopped transfer take the next file as new.
  const auto next = CacheFile("next.txt", "after the withdrawal");
  ASSERT_EQ(Request(next, "S:\\Docs\\next.txt", "", "", "8"), 1);
  EXPECT_TRUE(eventually([&] { return StoredContent("next.txt") == "after the withdrawal"; }));
}

// A file rewritten while its bytes are on their way ends that try at once and starts
// over with the new content: the old content is never completed, nothing resumes with
// bytes of the old one, and the new content is stored long before the old transfer
// could have ended.
TEST_F(UploadsQueue, AFileChangedDuringItsTransferStartsOverAtOnceWithTheNewContent) {
  MakeForm();
  testservice::NetworkConditions slow;
  slow.rate_up = 100 * 1024;
  svc->set_conditions(slow);
  const std::string first(4 << 20, '1');
  std::string second(4 << 20, '2');
  const auto file = CacheFile("rewritten.bin", first);
  ASSERT_EQ(Request(file, "S:\\Docs\\rewritten.bin"), 1);
  ASSERT_TRUE(eventually([&] { return !svc->log().entries_for("doInitUpload").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // In place, its size kept: the transfer could read on to the end.
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
  ::close(fd);
  // New transfers go at full speed; the old one keeps its rate (40 s for its bytes).
  svc->set_conditions({});
  EXPECT_TRUE(eventually([&] { return StoredContent("rewritten.bin") == second; }, std::chrono::seconds(15)));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(svc->log().entries_for("doCompleteUpload").size(), 1u);
  EXPECT_TRUE(svc->log().entries_for("getUploadStatusOnFail").empty());
  EXPECT_TRUE(eventually([&] { return drive->Of("report").size() == 1; }));
  eventually([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(drive->Of("report").size(), 1u);
}

// A report the drive did not take is sent again until it does, also by the next run of the
// program when this one ends first: the report waits in a file beside the saved queue.
TEST_F(UploadsQueue, AReportTheDriveDidNotTakeGoesAgainAlsoAfterARestart) {
  drive->refuseReports = true;
  MakeForm();
  const auto file = CacheFile("reported.txt", "reported content");
  ASSERT_EQ(Request(file, "S:\\Docs\\reported.txt", "", "", "41"), 1);
  ASSERT_TRUE(eventually([&] { return drive->Of("refused report").size() >= 2; })) << "not sent again";
  ASSERT_TRUE(Idle());
  EXPECT_EQ(form->ReportsPending(), 1u);
  form.reset();
  ASSERT_TRUE(fs::exists(savedQueue + ".Reports"));

  // A former run's reports do not name their files here: until they are taken, every
  // withdrawal says that a report follows.
  MakeForm();
  EXPECT_EQ(Withdraw(fs::path(cache) / "Docs" / "other.txt"), kWithdrawRunning);
  drive->refuseReports = false;
  ASSERT_TRUE(eventually([&] { return drive->Of("report").size() == 1; }));
  const std::size_t refused = drive->Of("refused report").size();
  const auto report = drive->Of("report")[0];
  EXPECT_EQ(report.strings[2], "S:\\Docs\\reported.txt");
  EXPECT_EQ(report.outcome, (TUploadOutcome{"41", true, false}));
  ASSERT_TRUE(eventually([&] { return form->ReportsPending() == 0; }));
  EXPECT_EQ(Withdraw(fs::path(cache) / "Docs" / "other.txt"), kWithdrawn);
  // The file stays, holding no report (a file made and deleted for each report would
  // cost every new file a look past the freed ones on some file systems). The taken
  // report leaves the file just after it left the memory.
  std::string held;
  EXPECT_TRUE(eventually([&] {
    std::ifstream left(savedQueue + ".Reports", std::ios::binary);
    held.assign(std::istreambuf_iterator<char>(left), std::istreambuf_iterator<char>());
    return held == std::string("\x01\x00", 2);
  })) << held.size() << " bytes left";
  eventually([] { return false; }, std::chrono::milliseconds(400));
  EXPECT_EQ(drive->Of("report").size(), 1u) << "an acknowledged report went again";
  EXPECT_EQ(drive->Of("refused report").size(), refused);
}

// A message from the drive shows that its window is back (a drive started anew hands its
// changed files over again): reports that wait for their next try go at once, not after the
// pause between tries; a rename or delete there may wait for them.
TEST_F(UploadsQueue, AReportWaitingForItsNextTryGoesAsSoonAsTheDriveSpeaks) {
  reportRetry = std::chrono::minutes(5);
  drive->refuseReports = true;
  MakeForm();
  const auto waiting = CacheFile("waiting.txt", "its report waits");
  ASSERT_EQ(Request(waiting, "S:\\Docs\\waiting.txt", "", "", "3"), 1);
  ASSERT_TRUE(eventually([&] { return drive->Of("refused report").size() == 1; }));
  ASSERT_TRUE(Idle());
  drive->refuseReports = false;
  for (const bool byWithdrawal : {false, true}) {
    SCOPED_TRACE(byWithdrawal ? "a withdrawal" : "a request");
    const std::size_t before = drive->Of("report").size();
    if (byWithdrawal) {
      drive->refuseReports = true;
      const auto next = CacheFile("next.txt", "next");
      ASSERT_EQ(Request(next, "S:\\Docs\\next.txt", "", "", "4"), 1);
      ASSERT_TRUE(eventually([&] { return drive->Of("refused report").size() == 2; }));
      ASSERT_TRUE(Idle());
      drive->refuseReports = false;
      // Only a path's own report is waited for, not the others'.
      EXPECT_EQ(Withdraw(fs::path(cache) / "Docs" / "elsewhere.txt"), kWithdrawn);
    } else {
      ASSERT_EQ(Request(CacheFile("other.txt", "other"), "S:\\Docs\\other.txt", "", "", "5"), 1);
    }
    EXPECT_TRUE(eventually([&] { return drive->Of("report").size() > before; }, std::chrono::seconds(3)));
    EXPECT_TRUE(eventually([&] { return form->ReportsPending() == 0; }, std::chrono::seconds(3)));
  }
  EXPECT_EQ(Withdraw(fs::path(cache) / "Docs" / "elsewhere.txt"), kWithdrawn);
}

// An upload that ended left the list, but its report may still wait for the drive: a
// withdrawal of its path meanwhile is answered "running" (its report follows), never
// "given back", or the drive would take what the upload stored for nothing of its own.
TEST_F(UploadsQueue, AWithdrawalWhileTheEndedUploadsReportWaitsSaysTheReportFollows) {
  drive->refuseReports = true;
  MakeForm();
  const auto file = CacheFile("ended.txt", "ended content");
  ASSERT_EQ(Request(file, "S:\\Docs\\ended.txt", "", "", "7"), 1);
  ASSERT_TRUE(eventually([&] { return !drive->Of("refused report").empty(); }));
  ASSERT_TRUE(Idle());
  ASSERT_FALSE(Item(file)) << "the ended upload is still listed";
  EXPECT_EQ(Withdraw(file), kWithdrawRunning);
  drive->refuseReports = false;
  ASSERT_TRUE(eventually([&] { return form->ReportsPending() == 0; }));
  EXPECT_EQ(Withdraw(file), kWithdrawn);
}

// The saved queue keeps the drive's save number of each request: a restored upload reports
// the save it carries, and a damaged record of the numbers costs the numbers only.
TEST_F(UploadsQueue, TheSavedQueueKeepsTheSaveNumbers) {
  svc->faults().add("doInitUpload", {Fault::stall_until_released()});
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", "1");
  MakeForm();
  const auto a = CacheFile("a.txt", "a");
  const auto b = CacheFile("b.txt", "b");
  ASSERT_EQ(Request(a, "S:\\Docs\\a.txt", "", "", "101"), 1);
  ASSERT_EQ(Request(b, "S:\\Docs\\b.txt", "", "", "102"), 1);
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doInitUpload").size() >= 1; }));
  form.reset();
  svc->faults().clear();
  svc->release_stalls();
  TUploadCache saved;
  EXPECT_TRUE(saved.LoadFromFile(savedQueue).Complete);
  ASSERT_EQ(saved.Entries().size(), 2u);
  EXPECT_EQ(saved.SaveOf(a.string()), "101");
  EXPECT_EQ(saved.SaveOf(b.string()), "102");

  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "numbers damaged" : "numbers sound");
    ASSERT_TRUE(saved.SaveToFile(savedQueue));
    if (damaged) std::ofstream(savedQueue + ".Saves", std::ios::binary | std::ios::trunc) << "\x01\x07";
    const std::size_t before = drive->Of("report").size();
    MakeForm(true);
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(eventually([&] { return drive->Of("report").size() == before + 2; }));
    std::map<std::string, std::string> saves;
    for (const auto& report : drive->Of("report")) saves[report.strings[2]] = report.outcome.Save;
    EXPECT_EQ(saves["S:\\Docs\\a.txt"], damaged ? "" : "101");
    EXPECT_EQ(saves["S:\\Docs\\b.txt"], damaged ? "" : "102");
    EXPECT_EQ(StoredContent("b.txt"), "b") << "nothing of the queue was lost";
    // Acknowledged, so that the next round's program does not send them once more.
    ASSERT_TRUE(eventually([&] { return form->ReportsPending() == 0; }));
    form.reset();
    svc->files().remove(Stored("a.txt")->id);
    svc->files().remove(Stored("b.txt")->id);
  }
}
