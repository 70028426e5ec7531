/*
 * Adds or deletes a /32 host-scope IPv4 address on lo by building one rtnetlink request by hand,
 * then reads the kernel's acknowledgement and turns it into an errno value. own_address builds a
 * 127.x.y.z address from a caller-chosen byte and the process id.
 */
#include "platform/tests/loopback_addresses.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback_addresses {

int change(in_addr address, bool add) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  struct {
    nlmsghdr header;
    ifaddrmsg message;
    char attributes[64];
  } request{};
  // The length starts as header plus ifaddrmsg (16 + 8 = 24 bytes); each IPv4 attribute is
  // appended at the aligned end and adds 8, so the request sent is 40 bytes.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
  // NLM_F_CREATE with NLM_F_EXCL makes adding an address that is already present fail with EEXIST.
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
    // With NLM_F_ACK the kernel answers with NLMSG_ERROR whose error is 0 or a negative errno,
    // hence the sign flip; a shorter answer or one of another type leaves result at 0.
    if (got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR)
      result = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
  }
  ::close(fd);
  return result;
}

in_addr own_address(unsigned second) {
  const unsigned pid = static_cast<unsigned>(::getpid());
  in_addr a{};
  // Example: second 5 and pid 70000 (0x11170) keep the low 16 bits 0x1170, giving 127.5.17.112.
  a.s_addr = htonl((127u << 24) | ((second & 0xFFu) << 16) | (pid & 0xFFFF));
  return a;
}

}  // namespace loopback_addresses
