// The network watcher against real address changes: an address added to and removed from
// the loopback interface through netlink (the tests run as root).
#include "platform/network_change.h"

#include "platform/tests/loopback_addresses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_until(F condition, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The deadline is checked only after a failed poll, so a condition that holds on its last poll
    // still counts as true.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(NetworkChange, AnAddressAddedAndRemovedRunsTheHandler) {
  std::atomic<int> calls{0};
  platform::NetworkChangeWatcher watcher([&] { ++calls; });
  std::string error;
  ASSERT_TRUE(watcher.start(&error)) << error;
  const in_addr address = loopback_addresses::own_address(200);
  const int added = loopback_addresses::change(address, true);
  // Without the right to change addresses, change returns EPERM or EACCES, and the test is skipped
  // instead of failed.
  if (added == EPERM || added == EACCES) GTEST_SKIP() << "no right to change addresses";
  ASSERT_EQ(added, 0) << std::strerror(added);
  EXPECT_TRUE(wait_until([&] { return calls >= 1; })) << "no call after adding";
  // The count after the add is kept so that only a call caused by the removal can satisfy the next
  // wait.
  const int before_removal = calls;
  ASSERT_EQ(loopback_addresses::change(address, false), 0);
  EXPECT_TRUE(wait_until([&] { return calls > before_removal; })) << "no call after removing";
  // cancel is true because the watcher is still running. running() may stay true for a while after
  // it, hence the wait.
  EXPECT_TRUE(watcher.cancel());
  EXPECT_TRUE(wait_until([&] { return !watcher.running(); }));
}

TEST(NetworkChange, CancelEndsAnIdleWatcherPromptlyAndNoHandlerRunsAfterIt) {
  std::atomic<int> calls{0};
  platform::NetworkChangeWatcher watcher([&] { ++calls; });
  ASSERT_TRUE(watcher.start());
  EXPECT_TRUE(watcher.running());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(watcher.cancel());
  EXPECT_TRUE(wait_until([&] { return !watcher.running(); }, 5s));
  // The 5 s bound shows that cancel ends an idle watcher without waiting for a change to arrive.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const int after_cancel = calls;
  const in_addr address = loopback_addresses::own_address(200);
  // If the address cannot be added, the test still checks the count. The 200 ms pause gives a late
  // handler time to show up before the count is compared.
  if (loopback_addresses::change(address, true) == 0) {
    std::this_thread::sleep_for(200ms);
    loopback_addresses::change(address, false);
  }
  EXPECT_EQ(calls, after_cancel);
  EXPECT_FALSE(watcher.cancel());  // a second cancel finds nothing running
}

TEST(NetworkChange, DestroyingAWatcherThatNeverStartedIsFine) {
  platform::NetworkChangeWatcher watcher([] {});
  EXPECT_FALSE(watcher.running());
}

}  // namespace
