#include "client/client_workers.h"

#include "client/tarvik_api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

TEST(ClientWorkers, OneThreadAndClientServeJobsInTurnMoreOnlyForJobsAtOnceAndStopEndsThem) {
  TClientWorkers workers;
  std::mutex lock;
  std::condition_variable changed;
  std::set<TTarvik*> clients;
  std::set<std::thread::id> threads;
  int done = 0;
  auto note = [&](TTarvik& client, const std::function<void()>& finishing) {
    finishing();
    std::lock_guard guard(lock);
    clients.insert(&client);
    threads.insert(std::this_thread::get_id());
    ++done;
    changed.notify_all();
  };
  auto wait_done = [&](int n) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return done >= n; });
  };
  // Jobs one after another: the first thread takes each of them, with its one client,
  // also when the next job comes before that thread is back from the last.
  for (int i = 1; i <= 20; ++i) {
    workers.Run(note);
    ASSERT_TRUE(wait_done(i));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(workers.Threads(), 1);

  // Jobs that wait for each other at once need a thread each.
  constexpr int kAtOnce = 4;
  int arrived = 0;
  auto meet = [&](TTarvik& client, const std::function<void()>& finishing) {
    std::unique_lock guard(lock);
    ++arrived;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(20), [&] { return arrived >= kAtOnce; });
    guard.unlock();
    note(client, finishing);
  };
  for (int i = 0; i < kAtOnce; ++i) workers.Run(meet);
  ASSERT_TRUE(wait_done(20 + kAtOnce));
  EXPECT_EQ(arrived, kAtOnce);
  EXPECT_EQ(threads.size(), size_t(kAtOnce));
  EXPECT_EQ(workers.Threads(), kAtOnce);

  workers.Stop();
  EXPECT_EQ(workers.Threads(), 0);
  // After a stop, work starts on a new thread.
  workers.Run(note);
  ASSERT_TRUE(wait_done(21 + kAtOnce));
  EXPECT_EQ(workers.Threads(), 1);
}

// A job finds its kept client as a new one: what the last job set on it or a stop it
// got (a withdrawn upload) would otherwise carry over to the next file.
TEST(ClientWorkers, TheNextJobGetsTheClientWithoutTheLastJobsHandlersTagOrStop) {
  TClientWorkers workers;
  std::promise<TTarvik*> first;
  int tag = 0;
  workers.Run([&](TTarvik& client, const std::function<void()>& finishing) {
    client.FTag = &tag;
    client.OnStatus = [](TTarvik*, const std::string&, TResultType) {};
    client.BeforeUploadCompletion = [] { return false; };
    client.FVersioning = false;
    client.UseShortStallLimit();
    client.WriteErrorDocument("error", "Cancelled by user.");
    client.Stop();
    // Its thread takes the next job (else the next one could find it still busy here and
    // go to a new thread with a client of its own).
    finishing();
    first.set_value(&client);
  });
  TTarvik* const kept = first.get_future().get();
  struct TSeen {
    TTarvik* Client;
    bool Cancelled, Tag, OnStatus, Completion, Versioning;
  };
  std::promise<TSeen> second;
  workers.Run([&](TTarvik& client, const std::function<void()>&) {
    second.set_value({&client, client.Cancelled.load(), client.FTag != nullptr, bool(client.OnStatus),
                      bool(client.BeforeUploadCompletion), client.FVersioning});
  });
  const TSeen seen = second.get_future().get();
  ASSERT_EQ(seen.Client, kept);  // the same kept client
  EXPECT_FALSE(seen.Cancelled);
  EXPECT_FALSE(seen.Tag);
  EXPECT_FALSE(seen.OnStatus);
  EXPECT_FALSE(seen.Completion);
  EXPECT_TRUE(seen.Versioning);
}

}  // namespace
