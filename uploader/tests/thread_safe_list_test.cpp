// The queue's container: lines compared exactly, owned objects, one recursive lock.
#include "uploader/thread_safe_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts live instances through a shared counter, so the tests can see when the list frees an
// object: construction adds one and destruction takes one.
struct Counted {
  explicit Counted(std::atomic<int>& Alive) : alive(Alive) { ++alive; }
  ~Counted() { --alive; }
  std::atomic<int>& alive;
};

TEST(ThreadSafeStringList, LinesAreComparedExactly) {
  std::atomic<int> alive{0};
  TThreadSafeStringList<Counted> list;
  auto first = std::make_shared<Counted>(alive);
  EXPECT_TRUE(list.AddObject("/cache/Docs/Report.ODT", first));
  // The same path again is one line; the refused object stays the caller's.
  auto again = std::make_shared<Counted>(alive);
  // A line already present is refused with false, and the test expects the list to keep no
  // reference to the refused object.
  EXPECT_FALSE(list.AddObject("/cache/Docs/Report.ODT", again));
  EXPECT_EQ(again.use_count(), 1);
  // Another case is another file.
  auto other = std::make_shared<Counted>(alive);
  EXPECT_TRUE(list.AddObject("/cache/Docs/report.odt", other));
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.ObjectByItem("/cache/Docs/Report.ODT"), first);
  EXPECT_EQ(list.ObjectByItem("/cache/Docs/report.odt"), other);
  // No case folding: a path that differs only in case finds nothing.
  EXPECT_EQ(list.ObjectByItem("/CACHE/docs/REPORT.odt"), nullptr);
  // This path differs in case from both lines, so nothing is removed and the count stays 2.
  list.Remove("/cache/docs/report.ODT");
  EXPECT_EQ(list.Count(), 2u);
  list.Remove("/cache/Docs/report.odt");
  EXPECT_EQ(list.ObjectByItem("/cache/Docs/Report.ODT"), first);
  EXPECT_EQ(list.Count(), 1u);
}

TEST(ThreadSafeStringList, MissingLinesGiveNothingAndRemoveIgnoresThem) {
  std::atomic<int> alive{0};
  TThreadSafeStringList<Counted> list;
  list.AddObject("a", std::make_shared<Counted>(alive));
  EXPECT_EQ(list.ObjectByItem("b"), nullptr);
  // An index past the end gives null rather than failing.
  EXPECT_EQ(list.ObjectAt(5), nullptr);
  list.Remove("b");
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_FALSE(list.Empty());
  // With one line, Full(1) is true and Full(2) false: the list counts as full once Count reaches
  // the given number.
  EXPECT_TRUE(list.Full(1));
  EXPECT_FALSE(list.Full(2));
}

TEST(ThreadSafeStringList, RemovingALineFreesItsObjectOnceNobodyHoldsIt) {
  std::atomic<int> alive{0};
  TThreadSafeStringList<Counted> list;
  list.AddObject("a", std::make_shared<Counted>(alive));
  list.AddObject("b", std::make_shared<Counted>(alive));
  EXPECT_EQ(alive, 2);
  list.Remove("a");
  EXPECT_EQ(alive, 1);
  // A thread still working on the item keeps it alive after its line is gone.
  auto held = list.ObjectByItem("b");
  // RemoveObject finds the line by its object; the second call finds none. alive stays 1 because
  // held still owns the object.
  EXPECT_TRUE(list.RemoveObject(held));
  EXPECT_FALSE(list.RemoveObject(held));
  EXPECT_EQ(alive, 1);
  held.reset();
  EXPECT_EQ(alive, 0);
  {
    TThreadSafeStringList<Counted> other;
    // Destroying the list frees the object that only the list held, so alive drops back to 0.
    other.AddObject("c", std::make_shared<Counted>(alive));
  }
  EXPECT_EQ(alive, 0);
}

TEST(ThreadSafeStringList, TheLockIsRecursiveAndKeepsOtherThreadsOut) {
  std::atomic<int> alive{0};
  TThreadSafeStringList<Counted> list;
  for (const char* name : {"a", "b", "c"}) list.AddObject(name, std::make_shared<Counted>(alive));
  std::atomic<bool> added{false};
  std::thread other;
  {
    // Locked holds the list's lock until the end of this scope.
    TThreadSafeStringList<Counted>::Locked locked(list);
    // The same thread may call methods that lock again, also ones that change the list.
    list.Remove("b");
    EXPECT_EQ(locked.Lines().size(), 2u);
    other = std::thread([&] {
      list.AddObject("d", std::make_shared<Counted>(alive));
      added = true;
    });
    // The 100 ms only gives the other thread a chance: the check catches a lock that lets it in,
    // but cannot prove that none ever would.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(added) << "another thread changed the list while it was locked";
  }
  // The other thread was blocked until the Locked scope ended, so join comes after it.
  other.join();
  EXPECT_TRUE(added);
  std::vector<std::string> lines;
  // Lock() hands out the lines for iteration and must be paired with Unlock(); the order is the
  // order in which lines were added.
  for (auto& line : list.Lock()) lines.push_back(line.Text);
  list.Unlock();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "c", "d"}));
}

}  // namespace
