// The network watcher against real address changes: an address added to and removed from
// the loopback interface through netlink (the tests run as root).
#include "platform/network_change.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Adds (or removes) address/32 on lo; errno of the kernel's answer (0 for success).
int change_loopback_address(in_addr address, bool add) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  struct {
    nlmsghdr header;
    ifaddrmsg message;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  request.message.ifa_family = AF_INET;
  request.message.ifa_prefixlen = 32;
  request.message.ifa_scope = RT_SCOPE_HOST;
  request.message.ifa_index = ::if_nametoindex("lo");
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(sizeof address);
    std::memcpy(RTA_DATA(rta), &address, sizeof address);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = 0;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    result = errno;
  } else {
    char answer[1024];
    const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(answer);
    if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR)
      result = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
  }
  ::close(fd);
  return result;
}

// An address of this test process alone: 127.200.<pid bits>.
in_addr own_address() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  in_addr a{};
  a.s_addr = htonl((127u << 24) | (200u << 16) | (pid & 0xFFFF));
  return a;
}

template <class F>
bool wait_until(F condition, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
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
  const in_addr address = own_address();
  const int added = change_loopback_address(address, true);
  if (added == EPERM || added == EACCES) GTEST_SKIP() << "no right to change addresses";
  ASSERT_EQ(added, 0) << std::strerror(added);
  EXPECT_TRUE(wait_until([&] { return calls >= 1; })) << "no call after adding";
  const int before_removal = calls;
  ASSERT_EQ(change_loopback_address(address, false), 0);
  EXPECT_TRUE(wait_until([&] { return calls > before_removal; })) << "no call after removing";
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const int after_cancel = calls;
  const in_addr address = own_address();
  if (change_loopback_address(address, true) == 0) {
    std::this_thread::sleep_for(200ms);
    change_loopback_address(address, false);
  }
  EXPECT_EQ(calls, after_cancel);
  EXPECT_FALSE(watcher.cancel());  // a second cancel finds nothing running
}

TEST(NetworkChange, DestroyingAWatcherThatNeverStartedIsFine) {
  platform::NetworkChangeWatcher watcher([] {});
  EXPECT_FALSE(watcher.running());
}

}  // namespace
