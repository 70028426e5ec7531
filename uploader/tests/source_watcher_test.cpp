/*
 * Tests the watcher with real files in a scratch folder: each watch starts from the file's current
 * content stamp, the test rewrites files, and then waits long enough for the watcher's thread to
 * look again. The callbacks only count their calls, and the test checks those counts to see which
 * watches fired and how often. Watches are scoped, so the test can end one and then change its
 * file.
 */
#include "uploader/source_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct SourceWatcherTest : ::testing::Test {
  // The process id in the folder name gives two test processes running at once separate folders.
  fs::path dir = fs::temp_directory_path() / ("source-watcher-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    return dir / name;
  }
  // 4 × 200 ms = 800 ms; the thread waits one interval before each look, so this covers several
  // looks.
  static void Settle() { std::this_thread::sleep_for(TSourceWatcher::kPollInterval * 4); }
};

// Several tries watched by the one thread: a change stops only the try of the changed
// file, once; a watch that ended is never called, also for a file changed afterwards.
TEST_F(SourceWatcherTest, AChangeStopsOnlyItsOwnTryOnceAndAnEndedWatchNeverRuns) {
  TSourceWatcher watcher;
  const auto a = Write("a.txt", "a"), b = Write("b.txt", "b"), c = Write("c.txt", "c");
  // Atomic because OnChange runs on the watcher's thread while the test thread reads the counts.
  std::atomic<int> changedA{0}, changedB{0}, changedC{0};
  {
    TSourceWatcher::TWatch watchA(watcher, a, platform::files::content_stamp(a), [&] { ++changedA; });
    TSourceWatcher::TWatch watchB(watcher, b, platform::files::content_stamp(b), [&] { ++changedB; });
    {
      // The watch ends at once, and its entry is erased under the lock, so the write below must
      // never reach its callback.
      TSourceWatcher::TWatch watchC(watcher, c, platform::files::content_stamp(c), [&] { ++changedC; });
    }
    Write("c.txt", "changed after its watch ended");
    Settle();
    EXPECT_EQ(changedA + changedB + changedC, 0) << "nothing changed under a running watch";

    Write("a.txt", "new content");
    // Polls every 10 ms for up to 10 s rather than sleeping once, so a slow look fails only at the
    // deadline.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changedA == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(changedA, 1);
    // After the first call the entry's OnChange was cleared, so later looks skip this watch though
    // its stamp still differs.
    Write("a.txt", "newer content still");
    Settle();
    EXPECT_EQ(changedA, 1) << "a watch stops its try once";
    EXPECT_EQ(changedB, 0);
  }
  // Both watches ended with the scope; the watcher's thread keeps running until the watcher itself
  // is destroyed.
  Write("b.txt", "changed after every watch ended");
  Settle();
  EXPECT_EQ(changedB, 0);
  EXPECT_EQ(changedC, 0);
}

}  // namespace
