// Keeping peers reachable while the physical network changes: endpoint names looked up
// again outside the tunnel, and endpoint routes that follow the default route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "tunnel/registry.h"

namespace ordaline {

// Silence after which the endpoints of a tunnel are looked up again; must be exceeded.
inline constexpr std::chrono::seconds kSilenceBeforeLookup{180};
// Least spacing between two lookup attempts on one tunnel.
inline constexpr std::chrono::seconds kLookupSpacing{60};
// Deadline of one lookup against one resolver, and the connect time-out of its sockets.
inline constexpr std::chrono::seconds kLookupDeadline{4};
// How often the watcher wakes.
inline constexpr std::chrono::seconds kWatchPeriod{3};

// The latest "last_handshake_time_sec=" of any peer as a wall-clock time, or timePoint{}.
timePoint latestHandshake(std::string_view status);

bool due(timePoint handshake, timePoint since, timePoint attempt, timePoint now);

struct chosen {
  IPAddr addr;
  bool found = false;
};
// The current address when listed; otherwise the first IPv4 address, else the first.
chosen choose(const std::vector<IPAddr>& addresses, const IPAddr& current);

// Looks `host` up through each resolver in turn with the daemon's own DNS client: UDP
// sockets bound to the wildcard address, local port 997 and interface `iface`. The first
// resolver that answers with addresses wins (4-in-6 turned into IPv4); empty otherwise.
std::vector<IPAddr> resolveOutside(const std::string& host, const std::string& iface,
                                   const std::vector<IPAddr>& resolvers);

// Runs the route commands of a one-endpoint plan: the host route to `addr` through
// `g`'s next hop, or through its interface when it has none. Outcomes are ignored.
void addEndpointRoute(const runner& run, const IPAddr& addr, const gateway& g);

// "addr:port", with an IPv6 address in square brackets.
std::string joinHostPort(const IPAddr& addr, int64_t port);

}  // namespace ordaline
