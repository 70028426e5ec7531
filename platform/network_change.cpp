/*
 * Watches the kernel's route netlink socket for IPv4 and IPv6 address messages on a thread of its
 * own, and calls a handler once per wake-up that brought any. start() opens the socket and an
 * eventfd, then runs run() on the new thread. cancel() clears the handler under handler_lock_,
 * sets cancelled_ and writes the eventfd so that poll() returns. The handler runs with
 * handler_lock_ held, so a cancel() from another thread waits for it to finish.
 */
#include "platform/network_change.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

NetworkChangeWatcher::NetworkChangeWatcher(std::function<void()> on_change)
    : on_change_(std::move(on_change)) {}

NetworkChangeWatcher::~NetworkChangeWatcher() {
  cancel();
  // join() on the calling thread itself cannot succeed, so in that case the thread is detached
  // instead.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();
  if (netlink_fd_ >= 0) ::close(netlink_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool NetworkChangeWatcher::start(std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  if (thread_.joinable()) return fail("already started");
  netlink_fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink_fd_ < 0) return fail("netlink socket");
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  // nl_pid stays 0, so the kernel picks the port; the groups subscribe to address notifications
  // only.
  if (::bind(netlink_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("netlink bind");
  // The eventfd is never read: one write leaves it readable, so every later poll() in run() also
  // sees it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail("eventfd");
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

bool NetworkChangeWatcher::cancel() {
  {
    // Taking the lock waits for a handler that runs now, unless we are that handler.
    std::unique_lock l(handler_lock_, std::defer_lock);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
      on_change_ = nullptr;
    } else {
      l.lock();
      on_change_ = nullptr;
    }
  }
  // Read before cancelled_ is set: true only while run() has not yet left its loop.
  const bool was_running = running_;
  cancelled_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  return was_running;
}

void NetworkChangeWatcher::run() {
  alignas(nlmsghdr) char buffer[16384];
  while (!cancelled_) {
    pollfd fds[2] = {{netlink_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake descriptor is checked before any netlink data, so a cancel wins over pending
    // messages.
    if (cancelled_ || (fds[1].revents & POLLIN)) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // An overflow shows as an error on the socket: changes were lost, so count one.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(netlink_fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      // Any other socket error with nothing to read ends the thread. ENOBUFS falls through, so the
      // drain below counts it as a change.
      if (err != ENOBUFS && !(fds[0].revents & POLLIN)) break;
    }
    bool changed = false;
    for (;;) {
      // MSG_DONTWAIT drains every queued datagram in one wake-up, so a burst of address messages
      // yields a single change.
      const ssize_t got = ::recv(netlink_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          changed = true;
          continue;
        }
        break;  // EAGAIN: all read
      }
      if (got == 0) break;
      int left = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
        if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
    }
    // A cancel that came during the drain skips the count and the call.
    if (!changed || cancelled_) continue;
    ++changes_;
    std::lock_guard l(handler_lock_);
    // cancelled_ is checked again under the lock, so a cancel() that took the lock first
    // suppresses this call.
    if (on_change_ && !cancelled_) on_change_();
  }
  running_ = false;
}

}  // namespace platform
