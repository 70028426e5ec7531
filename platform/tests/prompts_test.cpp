/*
 * Tests MainThreadPrompts, which carries prompt calls from worker threads to the main thread and
 * waits a set time-out for the answer. It also covers the process-wide prompts()/set_prompts pair
 * and run_on_main_thread. ScriptedPrompts is the fake behind them: it hands out queued answers in
 * order and records each call it shows, with the id of the thread that ran it. The tests compare
 * those thread ids and call counts against the worker's and the main thread's.
 */
#include "platform/main_thread.h"
#include "platform/prompts.h"
#include "platform/scripted_prompts.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <stdexcept>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Runs fn on a worker thread while the main thread keeps processing events (as the suite
// waits for its workers), and returns once the worker is done.
void on_worker_with_events(std::function<void()> fn) {
  // The local loop keeps the main thread processing events, so the worker's carried calls can run
  // while it waits.
  QEventLoop loop;
  std::thread worker([&] {
    fn();
    // The quit is queued, not direct. If fn finishes before exec() starts, the event waits in the
    // queue and still ends the loop.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
}

}  // namespace

TEST(Prompts, WorkerCallRunsOnMainThreadAndReturnsTheAnswer) {
  auto fake = std::make_shared<ScriptedPrompts>();
  fake->answer_credentials(Credentials{"ann", "s3cret", true});
  fake->answer_message(MessageResult::Retry);
  // The 30 s time-out is long enough that the scripted answers come back instead of a cancel.
  MainThreadPrompts carried(fake, 30s);

  std::optional<Credentials> creds;
  MessageResult result = MessageResult::Cancel;
  std::thread::id worker_id;
  on_worker_with_events([&] {
    worker_id = std::this_thread::get_id();
    // The values passed in here ("ann", "old", offer_remember true) are what calls[0] records
    // below. The fake records what the prompt was shown with, apart from the answer it gave.
    creds = carried.ask_credentials("Proxy", "Sign in to the proxy", "ann", "old", true, false);
    result = carried.message_box("Velmo", "Failed", MessageButtons::RetryCancel,
                                 MessageIcon::Error);
  });

  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user, "ann");
  EXPECT_EQ(creds->password, "s3cret");
  EXPECT_TRUE(creds->remember);
  EXPECT_EQ(result, MessageResult::Retry);
  auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    // Each call ran on the main thread and never on the worker, which shows the carrier moved it
    // there.
    EXPECT_EQ(call.thread, std::this_thread::get_id());
    EXPECT_NE(call.thread, worker_id);
  }
  EXPECT_EQ(calls[0].kind, ScriptedPrompts::Kind::Credentials);
  EXPECT_EQ(calls[0].user, "ann");
  EXPECT_EQ(calls[0].password, "old");
  EXPECT_TRUE(calls[0].offer_remember);
  EXPECT_EQ(calls[1].buttons, MessageButtons::RetryCancel);
  EXPECT_EQ(calls[1].icon, MessageIcon::Error);
}

// The main thread is blocked (not processing events): the worker's prompt must come back
// as cancelled at its time-out, and the stale call must not be shown later.
TEST(Prompts, TimeOutAnswersCancelledAndDropsTheCall) {
  auto fake = std::make_shared<ScriptedPrompts>();
  fake->answer_message(MessageResult::Yes);
  fake->answer_password("pw");
  // With a 100 ms time-out and the main thread stuck in join, neither call runs. Each returns its
  // cancel value after the time-out.
  MainThreadPrompts carried(fake, 100ms);

  MessageResult result = MessageResult::Yes;
  std::optional<std::string> password = "unset";
  std::thread worker([&] {
    result = carried.message_box("t", "q", MessageButtons::YesNo, MessageIcon::Question);
    password = carried.ask_password("t", "p");
  });
  worker.join();  // blocks the main thread on purpose
  EXPECT_EQ(result, MessageResult::Cancel);
  EXPECT_EQ(password, std::nullopt);

  // This runs anything still queued. A call count of 0 and two unused answers show that the
  // timed-out calls were dropped, not run late.
  QCoreApplication::processEvents();
  EXPECT_EQ(fake->call_count(), 0u);
  EXPECT_EQ(fake->pending_answers(), 2u);
}

TEST(Prompts, CallsOnTheMainThreadRunDirectly) {
  auto fake = std::make_shared<ScriptedPrompts>();
  fake->answer_password("pw");
  // The 1 ms time-out does not matter here: calls made on the main thread run directly, without
  // queueing or waiting.
  MainThreadPrompts carried(fake, 1ms);
  EXPECT_EQ(carried.ask_password("File password", "Enter"), "pw");
  carried.balloon("Velmo Drive", "Uploaded", BalloonKind::Information);
  EXPECT_EQ(fake->call_count(), 2u);
}

TEST(Prompts, BalloonFromAWorkerDoesNotWait) {
  auto fake = std::make_shared<ScriptedPrompts>();
  MainThreadPrompts carried(fake, 30s);
  std::thread worker([&] { carried.balloon("Velmo Drive", "Could not upload", BalloonKind::Error); });
  worker.join();  // returned although the main thread processed nothing
  EXPECT_EQ(fake->call_count(), 0u);
  QCoreApplication::processEvents();
  auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, ScriptedPrompts::Kind::Balloon);
  EXPECT_EQ(calls[0].balloon, BalloonKind::Error);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

TEST(Prompts, ExceptionOnTheMainThreadReachesTheCaller) {
  bool caught = false;
  on_worker_with_events([&] {
    try {
      // The exception thrown by the function on the main thread is thrown again in the calling
      // worker.
      run_on_main_thread([] { throw std::runtime_error("boom"); }, 30s);
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  EXPECT_TRUE(caught);
}

TEST(Prompts, InstalledImplementationAndCancellingDefault) {
  // An implementation is installed without any set_prompts call, and it answers Cancel and
  // nullopt.
  ASSERT_TRUE(prompts());
  EXPECT_EQ(prompts()->message_box("t", "x", MessageButtons::YesNo, MessageIcon::Question),
            MessageResult::Cancel);
  EXPECT_EQ(prompts()->ask_password("t", "x"), std::nullopt);

  auto fake = std::make_shared<ScriptedPrompts>();
  set_prompts(fake);
  EXPECT_EQ(prompts(), fake);
  // Passing null does not leave prompts() null. It goes back to an implementation that again
  // cancels.
  set_prompts(nullptr);
  EXPECT_NE(prompts(), fake);
  EXPECT_EQ(prompts()->ask_credentials("t", "x", "u", "p", false, false), std::nullopt);
}

TEST(Prompts, ScriptedAnswersInOrderThenCancels) {
  ScriptedPrompts fake;
  fake.answer_message(MessageResult::No);
  fake.answer_message(MessageResult::Ok);
  // A nullopt answer scripts a cancelled credentials prompt explicitly.
  fake.answer_credentials(std::nullopt);
  EXPECT_EQ(fake.message_box("a", "1", MessageButtons::YesNo, MessageIcon::None), MessageResult::No);
  EXPECT_EQ(fake.message_box("a", "2", MessageButtons::Ok, MessageIcon::None), MessageResult::Ok);
  // The script is used up, so this call gets Cancel. It is still recorded, which makes 4 calls.
  EXPECT_EQ(fake.message_box("a", "3", MessageButtons::Ok, MessageIcon::None), MessageResult::Cancel);
  EXPECT_EQ(fake.ask_credentials("s", "t", "", "", false, false), std::nullopt);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].text, "3");
  EXPECT_EQ(calls[3].kind, ScriptedPrompts::Kind::Credentials);
  EXPECT_EQ(fake.pending_answers(), 0u);
}
