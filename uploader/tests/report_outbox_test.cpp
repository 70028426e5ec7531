// The report outbox under uploads that finish at once: every report is on disk when Add
// returns, the file follows the reports in their order, and each goes to the drive once.
#include "uploader/report_outbox.h"

#include "client/drive_messages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string OutboxFile(const std::string& Name) {
  const fs::path dir = fs::path(std::getenv("VELMO_TEST_ROOT")) / "outbox";
  fs::create_directories(dir);
  fs::remove(dir / Name);
  return (dir / Name).string();
}

// The reports the file lists.
std::vector<std::string> Saved(const std::string& File) {
  std::ifstream in(File, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string all = bytes.str();
  std::vector<std::string> reports;
  TStringSequenceReader r(all);
  r.ReadListMark(kSeqListBegin);
  while (r.PeekByte() != kSeqListEnd) reports.push_back(r.ReadString());
  r.ReadListMark(kSeqListEnd);
  return reports;
}

std::string Payload(int Thread, int N) { return "report " + std::to_string(Thread) + "." + std::to_string(N); }

constexpr int kThreads = 8;
constexpr int kEach = 30;

// Adds kEach reports on each of kThreads threads at once; each checks that its report is
// in the file as its Add returns. The reports in ticket order.
std::vector<std::string> AddFromThreads(TReportOutbox& Outbox, const std::string& File, bool Kept) {
  std::vector<std::string> byTicket(kThreads * kEach);
  std::mutex lock;
  std::vector<std::string> missing;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        const std::uint64_t ticket = Outbox.Add(Payload(t, n));
        const auto saved = Saved(File);
        const bool there = std::find(saved.begin(), saved.end(), Payload(t, n)) != saved.end();
        std::lock_guard l(lock);
        byTicket.at(ticket - 1) = Payload(t, n);
        if (Kept && !there) missing.push_back(Payload(t, n));
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(missing.empty()) << missing.size() << " reports not on disk as their Add returned, first "
                               << missing.front();
  return byTicket;
}

TEST(ReportOutbox, ReportsAddedAtOnceAreEachOnDiskAsAddReturnsAndStayInOrder) {
  const std::string file = OutboxFile("refused");
  TReportOutbox::TOptions options;
  options.File = file;
  options.Send = [](const std::string&) { return false; };  // no drive window
  options.RetryInterval = std::chrono::hours(1);
  std::vector<std::string> byTicket;
  {
    TReportOutbox outbox(options);
    byTicket = AddFromThreads(outbox, file, true);
    EXPECT_EQ(outbox.Pending(), byTicket.size());
    EXPECT_EQ(Saved(file), byTicket) << "the file ends with every report, in the order of their tickets";
  }
  // The next run sends them first, in that order.
  std::vector<std::string> sent;
  options.Send = [&](const std::string& Payload) {
    sent.push_back(Payload);
    return true;
  };
  TReportOutbox next(options);
  EXPECT_EQ(next.FormerRunTicket(), byTicket.size());
  ASSERT_TRUE(next.WaitEmpty(20s));
  EXPECT_EQ(sent, byTicket);
  EXPECT_TRUE(Saved(file).empty());
}

TEST(ReportOutbox, ReportsTheDriveTakesWhileOthersAreAddedGoOnceInOrderAndLeaveAnEmptyList) {
  const std::string file = OutboxFile("taken");
  std::mutex lock;
  std::vector<std::string> sent;
  TReportOutbox::TOptions options;
  options.File = file;
  options.Send = [&](const std::string& Payload) {
    std::lock_guard l(lock);
    sent.push_back(Payload);
    return true;
  };
  TReportOutbox outbox(options);
  const auto byTicket = AddFromThreads(outbox, file, false);
  ASSERT_TRUE(outbox.WaitEmpty(20s));
  EXPECT_TRUE(outbox.Delivered(byTicket.size()));
  std::lock_guard l(lock);
  EXPECT_EQ(sent, byTicket);
  EXPECT_TRUE(Saved(file).empty()) << "the last state on disk is the emptied outbox";
}

// The drive speaks (Kick) while a try is on its way and then refuses it: the report goes
// again at once, not after the pause between tries.
TEST(ReportOutbox, AKickDuringATryThatFailsSendsTheReportAgainAtOnce) {
  std::mutex lock;
  std::condition_variable changed;
  int tries = 0;
  bool release = false;
  TReportOutbox::TOptions options;
  options.File = OutboxFile("kicked");
  options.RetryInterval = std::chrono::hours(1);
  options.Send = [&](const std::string&) {
    std::unique_lock l(lock);
    const bool first = ++tries == 1;
    changed.notify_all();
    if (!first) return true;
    changed.wait(l, [&] { return release; });
    return false;
  };
  TReportOutbox outbox(options);
  const std::uint64_t ticket = outbox.Add("report");
  {
    std::unique_lock l(lock);
    ASSERT_TRUE(changed.wait_for(l, 10s, [&] { return tries == 1; }));
  }
  outbox.Kick();
  {
    std::lock_guard l(lock);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(outbox.WaitDelivered(ticket, 10s)) << "the kick during the try was lost";
  std::lock_guard l(lock);
  EXPECT_EQ(tries, 2);
}

}  // namespace
