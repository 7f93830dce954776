// Binding a socket to one network interface before it connects, so that its traffic
// leaves through that interface whatever the routing table says.
#pragma once

#include "base/error.h"

namespace ordaline {

// macOS: IP_BOUND_IF (25, level IPPROTO_IP) or IPV6_BOUND_IF (125, level IPPROTO_IPV6)
// with the index as a 32-bit integer. Linux: SO_BINDTOIFINDEX, which covers both families.
Error boundIf(int fd, unsigned int ifindex, bool ipv6);

}  // namespace ordaline
