// The DNS leak lock: a pf anchor of four rules per tunnel and the enable reference.
// lockDNS and unlockDNS are methods of the registry (tunnel/registry.h).
#pragma once

#include <string>
#include <vector>

#include "base/ipaddr.h"

namespace ordaline {

// Local UDP port of the daemon's own out-of-tunnel DNS lookups; the lock lets it pass.
inline constexpr int kLookupPort = 997;

std::string pfRules(const std::string& iface, const std::vector<IPAddr>& servers);
// "com.apple/250.MORVANTISZivoruv." + the name with [^A-Za-z0-9_] replaced by "_".
std::string anchorName(const std::string& tunnelName);

}  // namespace ordaline
