// The report outbox's file: what it holds while reports go to the drive, when it lets go
// of the reports the drive took, and what a next run sends again.
#include "uploader/report_outbox.h"

#include "client/drive_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string OutboxFile(const std::string& name) {
  const fs::path dir = fs::path(std::getenv("VELMO_TEST_ROOT")) / "outbox";
  fs::create_directories(dir);
  const fs::path file = dir / name;
  fs::remove(file);
  return file.string();
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ListOf(const std::vector<std::string>& reports) {
  std::string bytes(1, '\x01');
  for (const auto& r : reports) bytes += EncodeSequenceString(r);
  bytes += '\x00';
  return bytes;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The drive's side: takes what Refuse does not name, and remembers what it was sent.
struct FakeDrive {
  std::mutex Lock;
  std::vector<std::string> Sent;
  std::string Refuse;
  bool Take(const std::string& report) {
    std::lock_guard lock(Lock);
    Sent.push_back(report);
    return report != Refuse;
  }
  std::vector<std::string> SentSoFar() {
    std::lock_guard lock(Lock);
    return Sent;
  }
};

TReportOutbox::TOptions Options(const std::string& file, FakeDrive& drive, std::chrono::milliseconds saveDelay) {
  TReportOutbox::TOptions options;
  options.File = file;
  options.Send = [&drive](const std::string& report) { return drive.Take(report); };
  options.RetryInterval = std::chrono::hours(1);
  options.SaveDelay = saveDelay;
  return options;
}

// Taken reports leave the file after the pause when no report follows, with the next
// report's save when one does, and at the latest when the outbox ends; a next run then
// sends none of them again.
TEST(ReportOutbox, TakenReportsLeaveTheFileAtTheNextSave) {
  struct Case {
    const char* name;
    std::chrono::milliseconds saveDelay;
    bool anotherReport;  // one more report comes before the outbox ends
  };
  for (const Case& c : {Case{"after the pause", 20ms, false}, Case{"with the next report", std::chrono::hours(1), true},
                        Case{"when the outbox ends", std::chrono::hours(1), false}}) {
    SCOPED_TRACE(c.name);
    const std::string file = OutboxFile("taken");
    FakeDrive drive;
    {
      TReportOutbox outbox(Options(file, drive, c.saveDelay));
      outbox.Add("first");
      outbox.Add("second");
      ASSERT_TRUE(outbox.WaitEmpty(5s));
      if (c.saveDelay < 1s) {
        EXPECT_TRUE(Eventually([&] { return ReadBytes(file) == ListOf({}); }));
      }
      if (c.anotherReport) {
        drive.Refuse = "third";
        outbox.Add("third");
        // Saved before it is sent: the file holds it, and only it.
        EXPECT_EQ(ReadBytes(file), ListOf({"third"}));
        EXPECT_TRUE(Eventually([&] { return drive.SentSoFar().size() == 3; }));
      }
    }
    EXPECT_EQ(ReadBytes(file), ListOf(c.anotherReport ? std::vector<std::string>{"third"} : std::vector<std::string>{}));
    FakeDrive next;
    TReportOutbox again(Options(file, next, 20ms));
    ASSERT_TRUE(again.WaitEmpty(5s));
    EXPECT_EQ(next.SentSoFar(), c.anotherReport ? std::vector<std::string>{"third"} : std::vector<std::string>{});
  }
}

// A refused report waits for the next try; the reports taken before it leave the file
// before that wait, however long the pause before a save would be.
TEST(ReportOutbox, AReportThatMustWaitLeavesOnlyTheUntakenInTheFile) {
  const std::string file = OutboxFile("refused");
  FakeDrive drive;
  drive.Refuse = "refused";
  TReportOutbox outbox(Options(file, drive, std::chrono::hours(1)));
  outbox.Add("taken");
  outbox.Add("refused");
  ASSERT_TRUE(Eventually([&] { return drive.SentSoFar().size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return ReadBytes(file) == ListOf({"refused"}); })) << "the taken report stayed";
  EXPECT_EQ(outbox.Pending(), 1u);
}

}  // namespace
