// Addresses and routes of a tunnel interface, and host routes that keep peer
// endpoints reachable outside the tunnel. Plans are lists of command lines; the
// caller runs them through the runner.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "config/config.h"
#include "daemon/runner.h"

namespace ordaline {

// One planned command line: the program first, then its arguments.
using cmd = std::vector<std::string>;

// How one endpoint is reached outside the tunnel.
struct gateway {
  std::string addr;   // next-hop IP as the default-route lookup printed it, or empty
  std::string iface;  // interface of the default route, or empty
  bool operator==(const gateway&) const = default;
};

// Endpoint address (no prefix length) to its gateway.
using endpointMap = std::map<IPAddr, gateway>;

// "-inet" for an IPv4 address, "-inet6" for every IPv6 one (4-in-6 included).
std::string familyFlag(const IPAddr& a);

std::vector<cmd> planUp(const std::string& iface, const config& conf, const endpointMap& endpoints);
std::vector<cmd> planDown(const endpointMap& endpoints);

struct routeGet {
  std::string gateway;  // an IP next hop, or empty
  std::string iface;
};
routeGet parseRouteGet(const std::string& output);

// Resolved endpoints: each peer's Endpoint text as written to "addr:port" / "[v6]:port".
using resolvedMap = std::map<std::string, std::string>;

// Error: "no default route: is the network up?".
Result<endpointMap> endpointGateways(const config& conf, const runner& run,
                                     const resolvedMap& resolved);

}  // namespace ordaline
