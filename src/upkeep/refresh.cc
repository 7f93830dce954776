// Looking endpoint host names up again when a tunnel's peers have gone silent, through
// the physical network's resolvers, and moving the engine and the endpoint route when
// the name now leads elsewhere.
#include <cctype>

#include "base/format.h"
#include "base/text.h"
#include "upkeep/upkeep.h"

namespace ordaline {

namespace {

constexpr std::string_view kHandshakeKey = "last_handshake_time_sec=";

// Texts that do not parse as addresses, such as search domains, are dropped, and so are loopback
// addresses.
void appendResolvers(std::vector<IPAddr>& out, const std::vector<std::string_view>& fields) {
  for (std::string_view field : fields) {
    auto addr = IPAddr::parse(field);
    if (addr && !addr->isLoopback()) out.push_back(*addr);
  }
}

// Splits on any run of whitespace and drops empty fields: "  a\tb \n" gives "a" and "b".
std::vector<std::string_view> fieldsOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) i++;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string addrText(const IPAddr& a) {
  return a.valid() ? a.str() : "none";
}

}  // namespace

// Plans bringing up an empty config with this one endpoint. Only the plan's commands whose first
// word is "route" are run, with the remaining words as arguments.
void addEndpointRoute(const runner& run, const IPAddr& addr, const gateway& g) {
  for (const cmd& c : planUp("", config{}, endpointMap{{addr, g}})) {
    if (!c.empty() && c[0] == "route") run(c[0], std::vector<std::string>(c.begin() + 1, c.end()));
  }
}

// Takes the largest value that parses across all peers and skips lines that fail. When no peer has
// a handshake, every value is zero and the result is timePoint{}, so due measures from since.
timePoint latestHandshake(std::string_view status) {
  int64_t latest = 0;
  for (std::string_view line : split(status, "\n")) {
    if (!line.starts_with(kHandshakeKey)) continue;
    auto value = parseInt64(line.substr(kHandshakeKey.size()));
    if (!value.err && value.value > latest) latest = value.value;
  }
  if (latest <= 0) return timePoint{};
  return timePoint{std::chrono::seconds(latest)};
}

// Silence runs from the later of the handshake and since. Example: no handshake, since at 0 s, now
// at 181 s gives 181 > 180, so it is due if there was no attempt yet or the last one was at 121 s
// or earlier.
bool due(timePoint handshake, timePoint since, timePoint attempt, timePoint now) {
  timePoint last = handshake > since ? handshake : since;
  if (now - last <= kSilenceBeforeLookup) return false;
  return attempt == timePoint{} || now - attempt >= kLookupSpacing;
}

// A current address that is still listed is kept, so the endpoint does not move needlessly. found
// stays false only for an empty list.
chosen choose(const std::vector<IPAddr>& addresses, const IPAddr& current) {
  if (addresses.empty()) return {};
  for (const auto& a : addresses) {
    if (a == current) return {a, true};
  }
  for (const auto& a : addresses) {
    if (a.is4()) return {a, true};
  }
  return {addresses.front(), true};
}

std::string joinHostPort(const IPAddr& addr, int64_t port) {
  std::string host = addr.str();
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Order is the order resolveOutside tries them in: first the servers ipconfig reports for the
// interface, then the addresses in every saved list of the tunnel's DNS settings.
std::vector<IPAddr> tunnels::physicalResolvers(const std::string& iface,
                                               const std::optional<savedSettings>& saved) {
  std::vector<IPAddr> out;
  RunResult r = run("ipconfig", {"getoption", iface, "domain_name_server"});
  if (!r.err) appendResolvers(out, fieldsOf(r.output));
  if (saved) {
    for (const auto& entry : *saved) {
      std::vector<std::string_view> texts(entry.second.begin(), entry.second.end());
      appendResolvers(out, texts);
    }
  }
  return out;
}

void tunnels::refreshEndpoints(timePoint tick) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto& entry : up) {
    tunnel& t = *entry.second;
    // Tunnels with no named endpoints have nothing to look up.
    if (t.named.empty()) continue;
    auto status = t.dev->ipcGet();
    if (status.err) continue;
    if (!due(latestHandshake(status.value), t.since, t.attempt, tick)) continue;
    // From here on every outcome counts as an attempt.
    t.attempt = tick;

    // The IPv4 default route names the physical interface the lookup must leave by.
    RunResult r = run("route", {"-n", "get", "-inet", "default"});
    if (r.err) continue;
    std::string physical = parseRouteGet(r.output).iface;
    // A default route through the tunnel itself would send the lookup into the tunnel.
    if (physical.empty() || physical == t.iface) continue;
    std::vector<IPAddr> resolvers = physicalResolvers(physical, t.dns);

    for (const auto& [key, np] : t.named) {
      auto cur = t.current.find(key);
      // An endpoint with no recorded address gets an invalid IPAddr, which logs as "none".
      IPAddr old = cur == t.current.end() ? IPAddr() : cur->second;
      auto found = lookupOutside ? lookupOutside(np.host, physical, resolvers)
                                 : resolveOutside(np.host, physical, resolvers);
      chosen pick = choose(found, old);
      // Nothing found, or the name still leads to the same address: nothing to change.
      if (!pick.found || pick.addr == old) continue;

      // update_only=true makes the device change an existing peer and never add one.
      std::string update = "public_key=" + key +
                           "\nupdate_only=true\nendpoint=" + joinHostPort(pick.addr, np.port) +
                           "\n";
      if (Error err = t.dev->ipcSet(update)) {
        logf(strf("[%s] endpoint %s re-resolved to %s, not applied: %s", t.name.c_str(),
                  np.host.c_str(), pick.addr.str().c_str(), err.message().c_str()));
        continue;
      }
      // Recorded only after the device accepted the endpoint.
      t.current[key] = pick.addr;

      // The host route moves only when the old address had one; the result of the delete is
      // ignored.
      if (auto ep = t.endpoints.find(old); ep != t.endpoints.end()) {
        gateway g = ep->second;
        run("route", {"-q", "-n", "delete", familyFlag(old), old.str()});
        t.endpoints.erase(ep);
        // The new address keeps the old address's way out.
        addEndpointRoute(run, pick.addr, g);
        t.endpoints[pick.addr] = g;
      }
      logf(strf("[%s] endpoint %s re-resolved: %s (was %s)", t.name.c_str(), np.host.c_str(),
                pick.addr.str().c_str(), addrText(old).c_str()));
    }
  }
}

}  // namespace ordaline
