// The kernel's credentials of the process at the other end of a Unix-domain stream
// connection: what the daemon trusts about a caller, never anything the caller sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace ordaline {

// The macOS credential record carries at most 16 group ids; both platforms report
// the same number so that admission does not depend on the platform.
constexpr size_t kMaxPeerGroups = 16;

struct peerCreds {
  uint32_t uid = 0;
  // Effective group first, then the supplementary groups in the kernel's order; at
  // most kMaxPeerGroups entries.
  std::vector<uint32_t> groups;
};

// Reads the peer's credentials from a connected Unix-domain socket. A negative
// descriptor fails with "invalid argument"; a failed read returns the system's reason.
Result<peerCreds> peerCredentials(int fd);

}  // namespace ordaline
