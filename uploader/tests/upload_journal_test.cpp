// The upload program's journal: what it reads back after an end at any moment, and how
// many flushes changes made at once cost.
#include "uploader/upload_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string JournalFile(const std::string& Name) {
  const fs::path dir = fs::path(std::getenv("VELMO_TEST_ROOT")) / "journal" / Name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return (dir / "Velmo.Drive.Uploads.Journal").string();
}

std::string ReadAll(const std::string& File) {
  std::ifstream in(File, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& File, const std::string& Bytes) {
  std::ofstream(File, std::ios::binary | std::ios::trunc) << Bytes;
}

TFileDestination Destination(int N) {
  return {"id" + std::to_string(N), "folder", "S:\\Docs\\f" + std::to_string(N) + ".txt", N % 2 ? "pw" : ""};
}

// A queue of the entries N, in that order, each with save number 100 + N.
TUploadCache QueueOf(const std::vector<int>& Entries) {
  TUploadCache queue;
  for (int n : Entries) {
    queue.Add("/cache/f" + std::to_string(n) + ".txt", Destination(n));
    queue.SetSave("/cache/f" + std::to_string(n) + ".txt", std::to_string(100 + n));
  }
  return queue;
}

std::vector<std::string> Names(const TUploadCache& Queue) {
  std::vector<std::string> names;
  for (const auto& [local, d] : Queue.Entries()) names.push_back(local + "=" + d.Id + "/" + Queue.SaveOf(local));
  return names;
}

TEST(UploadJournal, ReadsBackTheStateAfterEveryKindOfChange) {
  const std::string file = JournalFile("changes");
  {
    TUploadJournal journal(file);
    TUploadJournalState start;
    start.Queue = QueueOf({1, 2});
    start.Reports = {"former report"};
    ASSERT_TRUE(journal.Start(start));
    journal.MatchQueue(QueueOf({1, 2, 3}));  // added
    TUploadCache changed = QueueOf({2, 3, 4});  // 1 gone, 4 added
    changed.SetSave("/cache/f3.txt", "777");    // a newer save of 3
    journal.MatchQueue(changed);
    journal.AddReport("report a");
    journal.TakeReport();  // the former one
    journal.AddReport("report b");
    ASSERT_TRUE(journal.Commit());
  }
  TUploadJournal again(file);
  std::string error;
  const auto state = again.Load(&error);
  ASSERT_TRUE(state) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(Names(state->Queue),
            (std::vector<std::string>{"/cache/f2.txt=id2/102", "/cache/f3.txt=id3/777", "/cache/f4.txt=id4/104"}));
  EXPECT_EQ(state->Queue.Entries()[1].second.Password, "pw") << "the password comes back";
  EXPECT_NE(ReadAll(file).find("S:\\Docs\\f3.txt"), std::string::npos);
  EXPECT_NE(ReadAll(file).find(kProtectedPasswordMark), std::string::npos) << "the password is kept protected";
  EXPECT_EQ(state->Reports, (std::deque<std::string>{"report a", "report b"}));
}

// An end in the middle of a write (or a power cut before a flush) leaves a record cut or
// damaged: every record before it comes back, none after it.
TEST(UploadJournal, ACutOrDamagedRecordEndsTheReadingAndKeepsWhatCameBefore) {
  const std::string file = JournalFile("damage");
  std::size_t afterSecond = 0, full = 0;
  {
    TUploadJournal journal(file);
    ASSERT_TRUE(journal.Start({}));
    journal.MatchQueue(QueueOf({1}));
    journal.MatchQueue(QueueOf({1, 2}));
    afterSecond = ReadAll(file).size();
    journal.MatchQueue(QueueOf({1, 2, 3}));
    journal.AddReport("last");
    ASSERT_TRUE(journal.Commit());
    full = ReadAll(file).size();
  }
  const std::string whole = ReadAll(file);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> entries;
    bool reported;
  };
  std::string flipped = whole;
  flipped[afterSecond + 12] ^= 0x20;  // inside the third record's body
  const std::vector<Case> cases = {
      {"whole", whole, {"/cache/f1.txt=id1/101", "/cache/f2.txt=id2/102", "/cache/f3.txt=id3/103"}, true},
      {"cut in the third record", whole.substr(0, afterSecond + 10), {"/cache/f1.txt=id1/101", "/cache/f2.txt=id2/102"}, false},
      {"cut in a length", whole.substr(0, afterSecond + 2), {"/cache/f1.txt=id1/101", "/cache/f2.txt=id2/102"}, false},
      {"third record damaged", flipped, {"/cache/f1.txt=id1/101", "/cache/f2.txt=id2/102"}, false},
      {"zeros after the end", whole + std::string(4096, '\0'), {"/cache/f1.txt=id1/101", "/cache/f2.txt=id2/102", "/cache/f3.txt=id3/103"}, true},
  };
  ASSERT_EQ(whole.size(), full);
  for (const auto& c : cases) {
    WriteAll(file, c.bytes);
    std::string error;
    const auto state = TUploadJournal(file).Load(&error);
    ASSERT_TRUE(state) << c.what;
    EXPECT_EQ(Names(state->Queue), c.entries) << c.what;
    EXPECT_EQ(state->Reports.size(), c.reported ? 1u : 0u) << c.what;
    EXPECT_EQ(error.empty(), c.bytes == whole) << c.what << ": " << error;
  }
  // Without its first record there is no state to read: the saved files serve instead.
  for (const std::string& bytes : {std::string(), whole.substr(0, 5), std::string(64, 'x')}) {
    WriteAll(file, bytes);
    std::string error;
    EXPECT_FALSE(TUploadJournal(file).Load(&error));
    EXPECT_NE(error, "");
  }
  fs::remove(file);
  std::string error = "unset";
  EXPECT_FALSE(TUploadJournal(file).Load(&error));
  EXPECT_EQ(error, "") << "no journal is no error";
}

// Changes that arrive while a flush runs wait for it and are then made durable together by
// one more flush: one per group, not one per change.
TEST(UploadJournal, ChangesArrivingTogetherShareOneFlush) {
  const std::string file = JournalFile("group");
  std::mutex lock;
  std::condition_variable changed;
  bool held = true;
  int syncs = 0;
  TUploadCacheFileCalls calls = TUploadCacheFileCalls::System();
  calls.Sync = [&](int Fd) {
    std::unique_lock l(lock);
    ++syncs;
    // The first flush after the start is held until the test lets it go.
    changed.wait(l, [&] { return !held || syncs != 1; });
    return ::fsync(Fd);
  };
  TUploadJournal journal(file, calls);
  {
    std::lock_guard l(lock);
    held = false;
  }
  ASSERT_TRUE(journal.Start({}));
  {
    std::lock_guard l(lock);
    syncs = 0;
    held = true;
  }
  constexpr int kTogether = 16;
  std::vector<std::thread> threads;
  std::atomic<int> committed{0};
  // The first request's flush runs (held)...
  threads.emplace_back([&] {
    journal.MatchQueue(QueueOf({0}));
    committed += journal.Commit();
  });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(lock);
        if (syncs == 1) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  // ...while the others arrive: each a report and a request of its own.
  for (int n = 1; n <= kTogether; ++n)
    threads.emplace_back([&, n] {
      journal.AddReport("report " + std::to_string(n));
      journal.MatchQueue(QueueOf({0, n}));  // another thread's entry may be dropped: a change too
      committed += journal.Commit();
    });
  // Every change is in the journal (and each thread at its Commit, or about to be).
  for (int i = 0; i < 500 && journal.State().Reports.size() < kTogether; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(journal.State().Reports.size(), static_cast<std::size_t>(kTogether));
  {
    std::lock_guard l(lock);
    held = false;
  }
  changed.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(committed.load(), kTogether + 1);
  EXPECT_EQ(syncs, 2) << "the running flush and one for the group";
  const auto state = TUploadJournal(file).Load(nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Reports.size(), static_cast<std::size_t>(kTogether));
}

// A journal that grows well past the state it holds starts anew with that state.
TEST(UploadJournal, AGrownJournalStartsAnewWithTheSameState) {
  const std::string file = JournalFile("grown");
  TUploadJournal journal(file);
  ASSERT_TRUE(journal.Start({}));
  const std::string payload(4000, 'r');
  for (int i = 0; i < 600; ++i) {
    journal.AddReport(payload + std::to_string(i));
    journal.TakeReport();
    journal.MatchQueue(QueueOf({i % 7}));
    ASSERT_TRUE(journal.Commit());
  }
  EXPECT_LT(fs::file_size(file), 1u << 21) << "it did not start anew";
  const auto state = TUploadJournal(file).Load(nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(Names(state->Queue), Names(QueueOf({599 % 7})));
  EXPECT_TRUE(state->Reports.empty());
}

}  // namespace
