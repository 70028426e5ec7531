// Deletes of server items the drive took away: tried again after growing pauses while the
// server cannot be reached, never after the server's own refusal, and named in the log
// when the drive ends before they went.
#include "drive/stray_item_deletes.h"
#include "platform/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

using process_test::eventually;

namespace {

// Answers the deletes from a script of status texts ("" = deleted) and records each try.
struct ScriptedServer {
  std::mutex lock;  // guards all below
  std::deque<std::string> answers;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> tries;
  std::vector<std::string> log;

  TStrayItemDeletes::TOptions Options() {
    TStrayItemDeletes::TOptions options;
    options.Delete = [this](const std::string& Id) {
      std::lock_guard guard(lock);
      tries.emplace_back(Id, std::chrono::steady_clock::now());
      if (answers.empty()) return std::string();
      std::string answer = answers.front();
      answers.pop_front();
      return answer;
    };
    options.Log = [this](const std::string& Text, bool) {
      std::lock_guard guard(lock);
      log.push_back(Text);
    };
    options.FirstPause = std::chrono::milliseconds(50);
    options.LongestPause = std::chrono::milliseconds(120);
    return options;
  }
  std::size_t Tries() {
    std::lock_guard guard(lock);
    return tries.size();
  }
};

const std::string kAway = "Could not connect to the server.";
const std::string kRefused = "Cannot send request (403 Forbidden)";

}  // namespace

TEST(StrayItemDeletes, AFailureOnTheWayIsTriedAgainUntilTheServerTakesIt) {
  const struct {
    const char* what;
    std::deque<std::string> answers;
    bool settledAtOnce;
    std::size_t tries;
  } cases[] = {
      {"deleted at once", {""}, true, 1},
      {"the server away three times", {kAway, kAway, kAway, ""}, false, 4},
      {"refused: nothing more to do", {kRefused}, true, 1},
      {"away, then refused", {kAway, kRefused}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    server.answers = c.answers;
    TStrayItemDeletes deletes(server.Options());
    EXPECT_EQ(deletes.Delete("77", "\\a.txt - its own item"), c.settledAtOnce);
    ASSERT_TRUE(eventually([&] { return deletes.Waiting() == 0 && server.Tries() == c.tries; },
                           std::chrono::seconds(5)));
    eventually([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(server.Tries(), c.tries) << "tried after it was settled";
    std::lock_guard guard(server.lock);
    for (const auto& [id, at] : server.tries) EXPECT_EQ(id, "77");
    // The pauses grow: 50 ms, then 100, then at most 120.
    for (std::size_t i = 1; i < server.tries.size(); ++i)
      EXPECT_GE(server.tries[i].second - server.tries[i - 1].second, std::chrono::milliseconds(i == 1 ? 50 : 100));
  }
}

TEST(StrayItemDeletes, WhatWaitsWhenTheDriveEndsIsLogged) {
  ScriptedServer server;
  server.answers = {kAway, kAway, kAway, kAway};
  auto options = server.Options();
  options.FirstPause = std::chrono::seconds(60);
  {
    TStrayItemDeletes deletes(options);
    EXPECT_FALSE(deletes.Delete("91", "\\b.txt - its own item"));
    EXPECT_EQ(deletes.Waiting(), 1u);
  }
  std::lock_guard guard(server.lock);
  EXPECT_EQ(server.tries.size(), 1u);
  ASSERT_FALSE(server.log.empty());
  EXPECT_EQ(server.log.back(), "\\b.txt - its own item (91) stays on the server: the drive ended before it went");
}
