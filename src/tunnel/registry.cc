// Bringing tunnels up and down: the fixed order of start (engine first, host changes
// last), its undo on failure, teardown in reverse, and the request-level operations.
#include "tunnel/registry.h"

#include <cstdio>

#include "base/format.h"
#include "base/text.h"
#include "config/uapi.h"
#include "daemon/patterns.h"
#include "tunnel/state_files.h"

namespace ordaline {

namespace {

// The MTU a TUN interface gets when the configuration names none.
constexpr int64_t kDefaultMtu = 1420;

std::vector<std::string> addressTexts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(a.str());
  return out;
}

// Runs one planned command line: program first, arguments after.
RunResult runCmd(const runner& run, const cmd& c) {
  if (c.empty()) return {};
  return run(c[0], std::vector<std::string>(c.begin() + 1, c.end()));
}

// Points every service of a saved map at the tunnel's values again (restart path:
// the settings from before the first start stay the ones written back later).
void reapply(const runner& run, const char* flag, const savedSettings& saved,
             const std::vector<std::string>& values) {
  for (const auto& entry : saved) {
    std::vector<std::string> args = {flag, entry.first};
    args.insert(args.end(), values.begin(), values.end());
    run("networksetup", args);
  }
}

}  // namespace

Error tunnels::upFromText(const std::string& name, std::string_view text) {
  if (!validTunnelName(name)) return Error("invalid tunnel name");
  auto parsed = parseConfig(text);
  if (parsed.err) return parsed.err;

  // The lock covers start and the sealed-copy step together, so a down or another up of
  // the same name cannot slip in between and leave a sealed copy of a tunnel that is down.
  std::lock_guard<std::mutex> lock(mu);
  if (Error err = startLocked(name, parsed.value, std::nullopt, std::nullopt)) {
    forgetBoot(name);
    return err;
  }
  std::string warning = storeBoot(name, text);
  if (!warning.empty()) logf(strf("%s: %s", name.c_str(), warning.c_str()));
  return {};
}

Error tunnels::start(const std::string& name, const config& conf,
                     const std::optional<savedSettings>& savedDNS,
                     const std::optional<savedSettings>& savedSearch) {
  std::lock_guard<std::mutex> lock(mu);
  return startLocked(name, conf, savedDNS, savedSearch);
}

Error tunnels::startLocked(const std::string& name, const config& conf,
                           const std::optional<savedSettings>& savedDNS,
                           const std::optional<savedSettings>& savedSearch) {
  // 2. A running tunnel of the same name goes first, and stays down whatever follows.
  if (auto it = up.find(name); it != up.end()) stopLocked(*it->second);

  // 3-4. The TUN interface and the name the system gave it.
  auto tun = eng->createTun(static_cast<int>(conf.MTU == 0 ? kDefaultMtu : conf.MTU));
  if (tun.err) return tun.err.wrap("utun: ");
  auto iface = tun.value->name();
  if (iface.err) {
    tun.value->close();
    return iface.err;
  }

  // 5. The engine device over it.
  std::shared_ptr<engineDevice> dev = eng->createDevice(std::move(tun.value), name, logf);

  // 6. The engine configuration text; the resolver records where each endpoint went.
  resolvedMap resolved;
  auto resolver = [&](const std::string& endpoint) -> Result<std::string> {
    auto r = resolve ? resolve(endpoint) : resolveEndpoint(endpoint);
    if (!r.err) resolved[endpoint] = r.value;
    return r;
  };
  auto text = uapi(conf, resolver);
  if (text.err) {
    dev->close();
    return text.err;
  }

  // 7-8. Configure and bring the device up.
  if (Error err = dev->ipcSet(text.value)) {
    dev->close();
    return err.wrap("configure: ");
  }
  if (Error err = dev->up()) {
    dev->close();
    return err;
  }

  // 9. The record.
  auto t = std::make_unique<tunnel>();
  t->name = name;
  t->iface = iface.value;
  t->dev = dev;
  t->since = now ? now() : std::chrono::system_clock::now();
  auto peers = namedPeers(conf, resolved);
  t->named = std::move(peers.named);
  t->current = std::move(peers.current);

  // 10. How each endpoint is reached outside the tunnel; no route exists yet.
  auto gateways = endpointGateways(conf, run, resolved);
  if (gateways.err) {
    dev->close();
    return gateways.err;
  }
  t->endpoints = std::move(gateways.value);

  // 11. Addresses and routes; the first failing command undoes everything so far. A
  // daemon that ended without tearing down (killed, crashed) leaves its endpoint host
  // routes behind while the interface and its routes vanish; they are cleared first so
  // that the same tunnel can come back. Failures (usually: no such route) are ignored.
  for (const cmd& c : planDown(t->endpoints)) runCmd(run, c);
  // Then the plan itself.
  for (const cmd& c : planUp(t->iface, conf, t->endpoints)) {
    RunResult r = runCmd(run, c);
    if (r.err) {
      stopLocked(*t);
      return r.err;
    }
  }

  // 12. DNS servers, search domains and the DNS lock, only for a tunnel with servers.
  if (!conf.DNS.empty()) {
    if (Error err = applyDNSLocked(*t, conf, savedDNS, savedSearch)) {
      stopLocked(*t);
      return err;
    }
  }

  // 13. Running from now on.
  up[name] = std::move(t);
  return {};
}

Error tunnels::applyDNSLocked(tunnel& t, const config& conf,
                              const std::optional<savedSettings>& savedDNS,
                              const std::optional<savedSettings>& savedSearch) {
  std::vector<std::string> servers = addressTexts(conf.DNS);
  if (savedDNS) {
    t.dns = savedDNS;
    reapply(run, "-setdnsservers", *savedDNS, servers);
  } else {
    auto set = setDNS(run, conf.DNS);
    if (set.err) return set.err;
    t.dns = std::move(set.value);
  }
  writeSettingsFile(dnsPath(t.name), *t.dns);

  if (!conf.DNSSearch.empty()) {
    if (savedSearch) {
      t.search = savedSearch;
      reapply(run, "-setsearchdomains", *savedSearch, conf.DNSSearch);
    } else {
      auto set = setSearch(run, conf.DNSSearch);
      if (set.err) return set.err;
      t.search = std::move(set.value);
    }
    writeSettingsFile(searchPath(t.name), *t.search);
  }

  return lockDNS(t.name, t.iface, conf.DNS);
}

void tunnels::stopLocked(tunnel& t) {
  // Every step is tried; none stops the others.
  unlockDNS(t.name);
  if (t.search) restoreSearch(run, *t.search);
  if (t.dns) restoreDNS(run, *t.dns);
  for (const cmd& c : planDown(t.endpoints)) runCmd(run, c);
  if (t.dev) t.dev->close();
  // Last: when `t` is the record held in `up`, erasing it destroys `t`.
  auto it = up.find(t.name);
  if (it != up.end() && it->second.get() == &t) up.erase(it);
}

Error tunnels::down(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  forgetBoot(name);
  auto it = up.find(name);
  if (it != up.end()) {
    stopLocked(*it->second);
    std::remove(dnsPath(name).c_str());
    std::remove(searchPath(name).c_str());
  } else {
    std::remove(dnsPath(name).c_str());
    std::remove(searchPath(name).c_str());
    // Clears a DNS lock that an earlier run of the daemon left behind.
    unlockDNS(name);
  }
  return {};
}

Result<statsResult> tunnels::stats(const std::string& name) {
  std::shared_ptr<engineDevice> dev;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = up.find(name);
    if (it == up.end()) return Result<statsResult>::fail("tunnel is not up");
    dev = it->second->dev;
  }
  // Read without the lock; the shared device outlives a concurrent down.
  auto status = dev->ipcGet();
  if (status.err) return Result<statsResult>::fail(status.err);
  ipcTotals totals = parseIpcGet(status.value);
  statsResult out;
  out.rx = totals.rx;
  out.tx = totals.tx;
  out.handshake = totals.handshake > 0 ? totals.handshake * 1000 : 0;
  return {out, {}};
}

void tunnels::restoreAll() {
  auto configs = bootConfigs();
  for (auto& [name, text] : configs) {
    auto parsed = parseConfig(text);
    if (parsed.err) {
      logf(strf("restore %s: %s", name.c_str(), parsed.err.message().c_str()));
      continue;
    }
    std::optional<savedSettings> savedDNS = readSettingsFile(dnsPath(name));
    std::optional<savedSettings> savedSearch = readSettingsFile(searchPath(name));
    // Releases the previous run's pf reference before start loads the rules again.
    unlockDNS(name);
    // A run that ended without tearing down (killed, crashed) left the services pointed
    // at the tunnel's servers, which cannot answer before the tunnel is back: endpoint
    // names would not resolve. The saved settings go back first; start then points the
    // same services at the tunnel again and keeps the same saved maps.
    if (savedSearch) restoreSearch(run, *savedSearch);
    if (savedDNS) restoreDNS(run, *savedDNS);
    if (Error err = start(name, parsed.value, savedDNS, savedSearch)) {
      logf(strf("restore %s: %s", name.c_str(), err.message().c_str()));
    }
  }
}

void tunnels::stopAll() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<std::string> names;
  for (const auto& entry : up) names.push_back(entry.first);
  for (const auto& name : names) {
    auto it = up.find(name);
    if (it != up.end()) stopLocked(*it->second);
  }
}

namedPeersResult namedPeers(const config& conf, const resolvedMap& resolved) {
  namedPeersResult out;
  for (const peer& p : conf.Peers) {
    auto hp = splitHostPort(p.Endpoint);
    if (hp.err) continue;
    // Only endpoints written as host names are looked up again later.
    if (IPAddr::parse(hp.value.host)) continue;
    auto port = parseInt64(hp.value.port);
    std::string key = hexKey(p.PublicKey);
    if (port.err || key.empty()) continue;
    std::string host = hp.value.host;
    if (!host.empty() && host.back() == '.') host.pop_back();
    out.named[key] = namedPeer{host, port.value};

    auto it = resolved.find(p.Endpoint);
    if (it == resolved.end()) continue;
    auto rhp = splitHostPort(it->second);
    if (rhp.err) continue;
    auto rport = parseUint64(rhp.value.port);
    auto addr = IPAddr::parse(rhp.value.host);
    if (rport.err || rport.value > 65535 || !addr) continue;
    out.current[key] = addr->unmap();
  }
  return out;
}

}  // namespace ordaline
