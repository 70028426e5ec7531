// Real address changes for the tests of network-change handling: an address of the test
// process's own added to and removed from the loopback interface through netlink (the
// tests run as root; without the right the kernel answers EPERM).
#pragma once

#include <netinet/in.h>

namespace loopback_addresses {

// Adds (add) or removes address/32 on lo; the errno of the kernel's answer, 0 when done.
int change(in_addr address, bool add);

// An address of this test process alone: 127.<second>.<low 16 bits of the pid>. Tests
// that may run at the same time use different second bytes.
in_addr own_address(unsigned second);

}  // namespace loopback_addresses
