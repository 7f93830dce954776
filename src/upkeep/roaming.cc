// The watcher: every 3 s the endpoint host routes follow the physical default route,
// then the endpoint names of silent tunnels are looked up again.
#include <thread>

#include "base/format.h"
#include "upkeep/upkeep.h"

namespace ordaline {

void tunnels::watchNetwork() {
  using steady = std::chrono::steady_clock;
  steady::time_point next = steady::now() + kWatchPeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    timePoint tick = now ? now() : std::chrono::system_clock::now();
    // Each takes the lock for its own pass, so requests can run between them.
    followDefaultRoute();
    refreshEndpoints(tick);
    // A long pass is followed by one pass at once at most, never a burst of catch-ups.
    next += kWatchPeriod;
    steady::time_point current = steady::now();
    if (next < current) {
      auto missed = (current - next) / kWatchPeriod;
      next += missed * kWatchPeriod;
    }
  }
}

void tunnels::followDefaultRoute() {
  std::lock_guard<std::mutex> lock(mu);
  // One default-route lookup per family per pass, shared by every tunnel.
  std::map<std::string, gateway> cache;
  for (auto& entry : up) {
    tunnel& t = *entry.second;
    for (auto& [addr, old] : t.endpoints) {
      std::string family = familyFlag(addr);
      auto cached = cache.find(family);
      if (cached == cache.end()) {
        RunResult r = run("route", {"-n", "get", family, "default"});
        gateway g;
        if (!r.err) {
          routeGet rg = parseRouteGet(r.output);
          g = gateway{rg.gateway, rg.iface};
        }
        cached = cache.emplace(family, g).first;
      }
      const gateway& fresh = cached->second;
      if (fresh.addr.empty() && fresh.iface.empty()) continue;  // nothing known this pass
      if (fresh == old) continue;

      run("route", {"-q", "-n", "delete", family, addr.str()});
      addEndpointRoute(run, addr, fresh);
      old = fresh;
      logf(strf("[%s] network changed: endpoint %s now via %s%s", t.name.c_str(),
                addr.str().c_str(), fresh.addr.c_str(), fresh.iface.c_str()));
    }
  }
}

}  // namespace ordaline
