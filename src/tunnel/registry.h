// The registry of running tunnels and their records. One registry lives for the whole
// daemon; its lock `mu` serializes every change of a tunnel and of the host's network
// settings. Its methods are implemented beside the concern they serve:
//   tunnel/records.cc     newTunnels, running, dnsPath, searchPath, hexKey
//   tunnel/registry.cc    upFromText, start, stopLocked, down, stats, restoreAll, stopAll
//   netcfg/dnslock.cc     lockDNS, unlockDNS
//   vault/store.cc        storeBoot, forgetBoot, bootConfigs, sealedPath, confPath
//   upkeep/refresh.cc     refreshEndpoints, physicalResolvers
//   upkeep/roaming.cc     watchNetwork, followDefaultRoute
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "config/config.h"
#include "daemon/log.h"
#include "daemon/runner.h"
#include "netcfg/dns.h"
#include "netcfg/routes.h"
#include "tunnel/engine.h"

namespace ordaline {

using timePoint = std::chrono::system_clock::time_point;
// The registry's clock; tests drive it. A zero timePoint{} means "never".
using clockFunc = std::function<timePoint()>;

struct namedPeer {
  std::string host;  // without one final "."
  int64_t port = 0;
  bool operator==(const namedPeer&) const = default;
};

// One running tunnel.
struct tunnel {
  std::string name;
  std::string iface;
  std::shared_ptr<engineDevice> dev;  // shared so a status read outlives a concurrent close
  endpointMap endpoints;
  std::optional<savedSettings> dns;
  std::optional<savedSettings> search;
  std::map<std::string, namedPeer> named;  // peer key (64 hex digits) to its name
  std::map<std::string, IPAddr> current;   // peer key to the endpoint address in use
  timePoint since{};
  timePoint attempt{};
};

struct statsResult {
  uint64_t rx = 0;
  uint64_t tx = 0;
  int64_t handshake = 0;  // milliseconds since the Unix epoch, 0 when none
};

class tunnels {
 public:
  std::mutex mu;
  std::map<std::string, std::unique_ptr<tunnel>> up;
  runner run;
  std::string dir;
  logger logf;
  // Not in the record's description but needed to build it: the engine that makes
  // devices, the endpoint resolver, and the clock.
  std::shared_ptr<engine> eng;
  std::function<Result<std::string>(const std::string&)> resolve;  // resolveEndpoint
  clockFunc now;
  // Endpoint lookups outside the tunnel (resolveOutside); tests replace it.
  std::function<std::vector<IPAddr>(const std::string& host, const std::string& iface,
                                    const std::vector<IPAddr>& resolvers)>
      lookupOutside;

  // records.cc
  std::vector<std::string> running();
  std::string dnsPath(const std::string& name) const;
  std::string searchPath(const std::string& name) const;

  // registry.cc
  Error upFromText(const std::string& name, std::string_view text);
  Error start(const std::string& name, const config& conf,
              const std::optional<savedSettings>& savedDNS,
              const std::optional<savedSettings>& savedSearch);
  // start's work once `mu` is held; upFromText holds the lock across it and the
  // sealed-copy step.
  Error startLocked(const std::string& name, const config& conf,
                    const std::optional<savedSettings>& savedDNS,
                    const std::optional<savedSettings>& savedSearch);
  Error applyDNSLocked(tunnel& t, const config& conf, const std::optional<savedSettings>& savedDNS,
                       const std::optional<savedSettings>& savedSearch);
  void stopLocked(tunnel& t);
  Error down(const std::string& name);
  Result<statsResult> stats(const std::string& name);
  void restoreAll();
  void stopAll();

  // netcfg/dnslock.cc
  Error lockDNS(const std::string& name, const std::string& iface,
                const std::vector<IPAddr>& servers);
  void unlockDNS(const std::string& name);

  // vault/store.cc
  std::string storeBoot(const std::string& name, std::string_view text);
  void forgetBoot(const std::string& name);
  std::map<std::string, SecretString> bootConfigs();
  std::string sealedPath(const std::string& name) const;
  std::string confPath(const std::string& name) const;

  // upkeep/refresh.cc
  void refreshEndpoints(timePoint now);
  std::vector<IPAddr> physicalResolvers(const std::string& iface,
                                        const std::optional<savedSettings>& saved);

  // upkeep/roaming.cc
  [[noreturn]] void watchNetwork();
  void followDefaultRoute();
};

// A registry with an empty `up`. The engine, resolver and clock default to the
// production ones when the daemon wires them in; tests set their own.
std::unique_ptr<tunnels> newTunnels(runner run, std::string dir, logger logf);

// namedPeers of a configuration and its resolved endpoints.
struct namedPeersResult {
  std::map<std::string, namedPeer> named;
  std::map<std::string, IPAddr> current;
};
namedPeersResult namedPeers(const config& conf, const resolvedMap& resolved);

// Standard base64 of exactly 32 bytes as 64 lowercase hex digits; otherwise "".
std::string hexKey(std::string_view text);

}  // namespace ordaline
