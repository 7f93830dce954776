#include "netcfg/routes.h"

#include "base/text.h"

namespace ordaline {

namespace {

const char* const kNoDefaultRoute = "no default route: is the network up?";

// A full tunnel's default route becomes the two half-space routes of its family,
// so the host's own default route stays in the table for the endpoint routes.
const char* const kHalves4[] = {"0.0.0.0/1", "128.0.0.0/1"};
const char* const kHalves6[] = {"::/1", "8000::/1"};

void addAddresses(std::vector<cmd>& plan, const std::string& iface,
                  const std::vector<IPPrefix>& addresses) {
  for (const IPPrefix& p : addresses) {
    if (p.addr().is4()) {
      // Local address with its length, then the same address as the point-to-point peer.
      plan.push_back({"ifconfig", iface, "inet", p.str(), p.addr().str(), "alias"});
    } else {
      plan.push_back({"ifconfig", iface, "inet6", p.str(), "alias"});
    }
  }
}

void addTunnelRoute(std::vector<cmd>& plan, const std::string& iface, const std::string& family,
                    const std::string& dest) {
  plan.push_back({"route", "-q", "-n", "add", family, dest, "-interface", iface});
}

void addTunnelRoutes(std::vector<cmd>& plan, const std::string& iface,
                     const std::vector<peer>& peers) {
  for (const peer& p : peers) {
    for (const IPPrefix& dest : p.AllowedIPs) {
      std::string family = familyFlag(dest.addr());
      if (dest.bits() != 0) {
        addTunnelRoute(plan, iface, family, dest.str());
        continue;
      }
      for (const char* half : dest.addr().is4() ? kHalves4 : kHalves6) {
        addTunnelRoute(plan, iface, family, half);
      }
    }
  }
}

void addEndpointRoutes(std::vector<cmd>& plan, const endpointMap& endpoints) {
  for (const auto& [addr, gw] : endpoints) {
    if (!gw.addr.empty()) {
      plan.push_back(
          {"route", "-q", "-n", "add", familyFlag(addr), addr.str(), "-gateway", gw.addr});
    } else if (!gw.iface.empty()) {
      plan.push_back(
          {"route", "-q", "-n", "add", familyFlag(addr), addr.str(), "-interface", gw.iface});
    }
  }
}

bool isFullTunnel(const config& conf) {
  for (const peer& p : conf.Peers) {
    for (const IPPrefix& dest : p.AllowedIPs) {
      if (dest.bits() == 0) return true;
    }
  }
  return false;
}

// The endpoint address of a peer as handed to the engine, or nothing when the peer
// has no usable resolved endpoint.
std::optional<IPAddr> resolvedAddress(const peer& p, const resolvedMap& resolved) {
  auto it = resolved.find(p.Endpoint);
  if (it == resolved.end() || it->second.empty()) return std::nullopt;
  Result<HostPort> hp = splitHostPort(it->second);
  if (hp.err) return std::nullopt;
  return IPAddr::parse(hp.value.host);
}

}  // namespace

std::string familyFlag(const IPAddr& a) {
  return a.is4() ? "-inet" : "-inet6";
}

std::vector<cmd> planUp(const std::string& iface, const config& conf,
                        const endpointMap& endpoints) {
  std::vector<cmd> plan;
  addAddresses(plan, iface, conf.Addresses);
  plan.push_back({"ifconfig", iface, "up"});
  addTunnelRoutes(plan, iface, conf.Peers);
  addEndpointRoutes(plan, endpoints);
  return plan;
}

std::vector<cmd> planDown(const endpointMap& endpoints) {
  std::vector<cmd> plan;
  for (const auto& [addr, gw] : endpoints) {
    plan.push_back({"route", "-q", "-n", "delete", familyFlag(addr), addr.str()});
  }
  return plan;
}

routeGet parseRouteGet(const std::string& output) {
  routeGet got;
  for (std::string_view raw : split(output, "\n")) {
    std::string_view line = trimSpace(raw);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, colon));
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (key == "gateway") {
      got.gateway = std::string(value);
    } else if (key == "interface") {
      got.iface = std::string(value);
    }
  }
  // Only an IP next hop is usable with "-gateway"; a link-level or scoped one is not.
  std::optional<IPAddr> hop = IPAddr::parse(got.gateway);
  if (!hop || !hop->zone().empty()) got.gateway.clear();
  return got;
}

Result<endpointMap> endpointGateways(const config& conf, const runner& run,
                                     const resolvedMap& resolved) {
  endpointMap endpoints;
  // A split tunnel leaves the default route alone, so its endpoints need no host route.
  if (!isFullTunnel(conf)) return {endpoints, {}};
  for (const peer& p : conf.Peers) {
    std::optional<IPAddr> addr = resolvedAddress(p, resolved);
    if (!addr) continue;
    RunResult lookup = run("route", {"-n", "get", familyFlag(*addr), "default"});
    if (lookup.err) return Result<endpointMap>::fail(kNoDefaultRoute);
    routeGet got = parseRouteGet(lookup.output);
    endpoints[*addr] = gateway{got.gateway, got.iface};
  }
  return {endpoints, {}};
}

}  // namespace ordaline
