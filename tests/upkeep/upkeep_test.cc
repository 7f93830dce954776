/*
 * Checks endpoint upkeep. This covers the rule for when a named endpoint is due for re-resolving,
 * how choose picks an address and how latestHandshake reads the engine status. refreshEndpoints
 * looks a peer name up outside the tunnel and moves the engine endpoint, host route and records
 * together. followDefaultRoute re-points endpoint host routes after the default gateway changes.
 * The fixtures fill a tunnels registry directly with a recording runner, a fake device over a
 * shared engine script and a lookup stub that records its arguments and returns a canned answer.
 */
#include "upkeep/upkeep.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace ordaline {
namespace {

using namespace std::chrono_literals;
using testing::engineScript;
using testing::fakeDevice;
using testing::fakeRunner;

// A fixed epoch second, so handshake times written into status text line up with test times.
const timePoint T0 = timePoint{std::chrono::seconds(1'700'000'000)};
// 64 hex characters, the form the engine uses for a peer's public key.
const std::string KEY = std::string(64, 'a');

IPAddr ip(const char* text) {
  // Dereferences the parse result unchecked, so it is only used on literals known to parse.
  return *IPAddr::parse(text);
}

TEST(Due, Table) {
  struct row {
    const char* what;
    timePoint handshake, since, attempt, now;
    bool due;
  };
  // The rows give the rule: due once the last handshake is more than 180 s old, strictly. With no
  // handshake, or one older than the start, time counts from since. An attempt less than 60 s ago
  // blocks; exactly 60 s does not.
  const row rows[] = {
      {"handshake 170 s ago", T0 - 170s, T0 - 1000s, timePoint{}, T0, false},
      {"handshake 181 s ago", T0 - 181s, T0 - 1000s, timePoint{}, T0, true},
      {"exactly 180 s is not more", T0 - 180s, T0 - 1000s, timePoint{}, T0, false},
      {"no handshake, up 100 s", timePoint{}, T0 - 100s, timePoint{}, T0, false},
      {"no handshake, up 200 s", timePoint{}, T0 - 200s, timePoint{}, T0, true},
      {"attempt 59 s ago", T0 - 300s, T0 - 1000s, T0 - 59s, T0, false},
      {"attempt 60 s ago", T0 - 300s, T0 - 1000s, T0 - 60s, T0, true},
      {"handshake older than start counts from start", T0 - 500s, T0 - 100s, timePoint{}, T0,
       false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(due(r.handshake, r.since, r.attempt, r.now), r.due) << r.what;
}

TEST(Choose, Table) {
  struct row {
    const char* what;
    std::vector<const char*> addrs;
    const char* current;
    const char* want;  // nullptr: not found
  };
  // choose keeps the current address when it is listed, otherwise takes the first IPv4, otherwise
  // the first address; an empty list finds nothing.
  const row rows[] = {
      {"empty", {}, "192.0.2.1", nullptr},
      {"current kept though not first",
       {"2001:db8::1", "192.0.2.9", "192.0.2.1"},
       "192.0.2.1",
       "192.0.2.1"},
      {"IPv4 preferred", {"2001:db8::1", "192.0.2.9"}, "192.0.2.1", "192.0.2.9"},
      {"only IPv6: first", {"2001:db8::1", "2001:db8::2"}, "192.0.2.1", "2001:db8::1"},
      {"no current", {"192.0.2.5"}, nullptr, "192.0.2.5"},
  };
  for (const auto& r : rows) {
    std::vector<IPAddr> addrs;
    for (auto* a : r.addrs) addrs.push_back(ip(a));
    // A default IPAddr stands for having no current address.
    chosen c = choose(addrs, r.current ? ip(r.current) : IPAddr());
    EXPECT_EQ(c.found, r.want != nullptr) << r.what;
    if (r.want) {
      EXPECT_EQ(c.addr.str(), r.want) << r.what;
    }
  }
}

TEST(LatestHandshake, TakesTheLatestPositiveValue) {
  // Zero and non-numeric values are skipped and the largest value wins, 250 here; with nothing
  // positive the result is the epoch.
  EXPECT_EQ(latestHandshake("public_key=x\nlast_handshake_time_sec=100\nlast_handshake_time_sec=0\n"
                            "last_handshake_time_sec=250\nlast_handshake_time_sec=junk\n"),
            timePoint{std::chrono::seconds(250)});
  EXPECT_EQ(latestHandshake("last_handshake_time_sec=0\n"), timePoint{});
  EXPECT_EQ(latestHandshake(""), timePoint{});
}

// One running tunnel "home" on utun7 whose peer KEY was written as vpn.example:51820.
struct refreshFixture : ::testing::Test {
  std::shared_ptr<engineScript> script = std::make_shared<engineScript>();
  std::shared_ptr<fakeDevice> dev = std::make_shared<fakeDevice>(script, "utun7");
  fakeRunner runner;
  tunnels reg;
  std::vector<std::string> logs;
  // Each lookup is recorded as host, interface and comma-joined resolvers, so tests can check
  // which servers were used.
  std::vector<std::string> lookedUp;  // "host iface resolver,resolver"
  std::vector<IPAddr> answer = {ip("203.0.113.9")};

  void SetUp() override {
    runner.answer("route -n get -inet default",
                  "   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n");
    // Physical DNS servers as ipconfig reports them, including a loopback address that must be
    // dropped.
    runner.answer("ipconfig getoption en0 domain_name_server", "192.168.1.53 127.0.0.1\n");
    reg.run = runner.fn();
    reg.logf = [this](std::string_view line) { logs.emplace_back(line); };
    reg.lookupOutside = [this](const std::string& host, const std::string& iface,
                               const std::vector<IPAddr>& resolvers) {
      std::string line = host + " " + iface + " ";
      for (size_t i = 0; i < resolvers.size(); i++) line += (i ? "," : "") + resolvers[i].str();
      lookedUp.push_back(line);
      return answer;
    };
    auto t = std::make_unique<tunnel>();
    t->name = "home";
    t->iface = "utun7";
    t->dev = dev;
    // With since at T0 and no handshake in the status, a pass at T0 + 200 s is due, because 200 s
    // is more than 180.
    t->since = T0;
    t->named[KEY] = namedPeer{"vpn.example", 51820};
    t->current[KEY] = ip("198.51.100.7");
    t->endpoints[ip("198.51.100.7")] = gateway{"192.168.1.1", "en0"};
    // Saved lists containing "Empty" and ::1, which the lookup must filter out.
    t->dns = savedSettings{{"Wi-Fi", {"Empty"}}, {"Ethernet", {"10.1.1.1", "::1"}}};
    reg.up["home"] = std::move(t);
  }
  tunnel& home() { return *reg.up["home"]; }
};

TEST_F(refreshFixture, MovesTheEndpointInEngineRecordAndRoute) {
  reg.refreshEndpoints(T0 + 200s);

  ASSERT_EQ(script->applied.size(), 1u);
  EXPECT_EQ(script->applied[0],
            "public_key=" + KEY + "\nupdate_only=true\nendpoint=203.0.113.9:51820\n");
  ASSERT_EQ(lookedUp.size(), 1u);
  // ipconfig's servers first (loopback dropped), then the saved lists ("Empty" and ::1 dropped).
  EXPECT_EQ(lookedUp[0], "vpn.example en0 192.168.1.53,10.1.1.1");
  EXPECT_EQ(home().current[KEY], ip("203.0.113.9"));
  EXPECT_EQ(home().endpoints.count(ip("198.51.100.7")), 0u);
  EXPECT_EQ(home().endpoints[ip("203.0.113.9")], (gateway{"192.168.1.1", "en0"}));
  EXPECT_EQ(home().attempt, T0 + 200s);
  // The default route supplies the outside interface and gateway, and ipconfig supplies its
  // servers. The old host route is deleted before the new one is added.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{
                              "route -n get -inet default",
                              "ipconfig getoption en0 domain_name_server",
                              "route -q -n delete -inet 198.51.100.7",
                              "route -q -n add -inet 203.0.113.9 -gateway 192.168.1.1",
                          }));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "[home] endpoint vpn.example re-resolved: 203.0.113.9 (was 198.51.100.7)"}));
}

TEST_F(refreshFixture, OldIPv6EndpointRouteIsDeletedAsIPv6) {
  home().current[KEY] = ip("2001:db8::7");
  home().endpoints.clear();
  // An empty gateway marks an interface-only route.
  home().endpoints[ip("2001:db8::7")] = gateway{"", "en0"};
  reg.refreshEndpoints(T0 + 200s);
  EXPECT_NE(
      std::find(runner.calls.begin(), runner.calls.end(), "route -q -n delete -inet6 2001:db8::7"),
      runner.calls.end());
  // The new route copies the old endpoint's gateway record, so its empty gateway gives the
  // interface form even for the IPv4 address.
  EXPECT_NE(std::find(runner.calls.begin(), runner.calls.end(),
                      "route -q -n add -inet 203.0.113.9 -interface en0"),
            runner.calls.end());
}

TEST_F(refreshFixture, EngineRefusalIsLoggedAndChangesNothing) {
  script->failSet = "no such peer";
  reg.refreshEndpoints(T0 + 200s);
  EXPECT_EQ(
      logs,
      (std::vector<std::string>{
          "[home] endpoint vpn.example re-resolved to 203.0.113.9, not applied: no such peer"}));
  // After a refusal the old address, its record and its route all stay.
  EXPECT_EQ(home().current[KEY], ip("198.51.100.7"));
  EXPECT_EQ(home().endpoints.count(ip("198.51.100.7")), 1u);
  EXPECT_EQ(runner.calls.size(), 2u);  // the route lookup and ipconfig only
}

TEST_F(refreshFixture, CurrentAddressStillListedChangesNothing) {
  // The current address is still in the answer, so choose keeps it even though it is not first;
  // nothing is applied or logged.
  answer = {ip("2001:db8::1"), ip("198.51.100.7")};
  reg.refreshEndpoints(T0 + 200s);
  EXPECT_TRUE(script->applied.empty());
  EXPECT_TRUE(logs.empty());
}

TEST_F(refreshFixture, DefaultRouteThroughTheTunnelLooksNothingUp) {
  // The default route now goes through the tunnel's own interface, so no outside lookup is
  // possible.
  runner.answer("route -n get -inet default", "gateway: 10.64.0.1\ninterface: utun7\n");
  reg.refreshEndpoints(T0 + 200s);
  EXPECT_TRUE(lookedUp.empty());
  // The attempt time is still set, so the 60-second spacing holds.
  EXPECT_EQ(home().attempt, T0 + 200s);  // still counts as an attempt
}

TEST_F(refreshFixture, AttemptsStaySixtySecondsApartWhenTheyFailEarly) {
  runner.failOn("route -n get -inet default", "route: writing to routing socket: not in table");
  // Trace: 200 attempts; 230 and 259 are 30 and 59 s later and skipped; 261 is 61 s later and
  // attempts; 300 is 39 s later and skipped; 321 is 60 s later and attempts. That gives three
  // route lookups.
  for (auto at : {200s, 230s, 259s, 261s, 300s, 321s}) reg.refreshEndpoints(T0 + at);
  // Attempts at 200, 261 and 321 s; the others fall inside the spacing.
  EXPECT_EQ(std::count(runner.calls.begin(), runner.calls.end(), "route -n get -inet default"), 3);
}

TEST_F(refreshFixture, UnreadableStatusSkipsWithoutAnAttempt) {
  // A closed device cannot report status, so the pass stops before recording an attempt or running
  // anything.
  dev->close();
  reg.refreshEndpoints(T0 + 200s);
  EXPECT_EQ(home().attempt, timePoint{});
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(refreshFixture, RecentHandshakeIsNotDue) {
  // The handshake is at T0 + 150 s, so at T0 + 200 s it is 50 s old and not due.
  script->status = "last_handshake_time_sec=" + std::to_string(1'700'000'000 + 150) + "\n";
  reg.refreshEndpoints(T0 + 200s);
  EXPECT_TRUE(runner.calls.empty());
}

// The follower over two tunnels: "home" with an IPv4 endpoint, "work" with an IPv6 one.
struct followFixture : ::testing::Test {
  std::shared_ptr<engineScript> script = std::make_shared<engineScript>();
  fakeRunner runner;
  tunnels reg;
  std::vector<std::string> logs;

  void SetUp() override {
    // Both families have a default route through en0; the recorded endpoints already match, so no
    // change is needed.
    runner.answer("route -n get -inet default", "gateway: 192.168.1.1\ninterface: en0\n");
    runner.answer("route -n get -inet6 default", "gateway: fe80::1%en0\ninterface: en0\n");
    reg.run = runner.fn();
    reg.logf = [this](std::string_view line) { logs.emplace_back(line); };
    add("home", {{ip("198.51.100.7"), gateway{"192.168.1.1", "en0"}},
                 {ip("198.51.100.8"), gateway{"192.168.1.1", "en0"}}});
    add("work", {{ip("2001:db8::7"), gateway{"", "en0"}}});
    // A tunnel with no endpoints gives followDefaultRoute nothing to re-point.
    add("split", {});
  }
  void add(const std::string& name, endpointMap eps) {
    auto t = std::make_unique<tunnel>();
    t->name = name;
    t->endpoints = std::move(eps);
    reg.up[name] = std::move(t);
  }
};

TEST_F(followFixture, UnchangedRouteLooksUpOncePerFamilyAndDoesNothing) {
  reg.followDefaultRoute();
  // Each family's default route is read once however many tunnels there are, and no route changes.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"route -n get -inet default",
                                                    "route -n get -inet6 default"}));
  EXPECT_TRUE(logs.empty());
}

TEST_F(followFixture, MovedNextHopRepointsEveryEndpointOfThatFamily) {
  runner.answer("route -n get -inet default", "gateway: 10.0.0.1\ninterface: eth1\n");
  reg.followDefaultRoute();
  // The first call is the IPv4 lookup. The IPv6 lookup is erased because its position relative to
  // the changes is not pinned.
  std::vector<std::string> changes(runner.calls.begin() + 1, runner.calls.end());
  std::erase(changes, "route -n get -inet6 default");
  // Every IPv4 endpoint gets a delete then an add through the new gateway; the IPv6 endpoint of
  // "work" is untouched.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "route -q -n delete -inet 198.51.100.7",
                         "route -q -n add -inet 198.51.100.7 -gateway 10.0.0.1",
                         "route -q -n delete -inet 198.51.100.8",
                         "route -q -n add -inet 198.51.100.8 -gateway 10.0.0.1",
                     }));
  EXPECT_EQ(reg.up["home"]->endpoints[ip("198.51.100.7")], (gateway{"10.0.0.1", "eth1"}));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "[home] network changed: endpoint 198.51.100.7 now via 10.0.0.1eth1",
                      "[home] network changed: endpoint 198.51.100.8 now via 10.0.0.1eth1"}));
  // Already followed: the next pass changes nothing.
  runner.calls.clear();
  logs.clear();
  // The records now hold the new gateway, so a second pass finds nothing to change.
  reg.followDefaultRoute();
  EXPECT_TRUE(logs.empty());
}

TEST_F(followFixture, InterfaceOnlyRouteTakesTheInterfaceForm) {
  // A default route with an interface but no gateway gives "-interface en1" for the IPv6 endpoint.
  runner.answer("route -n get -inet6 default", "interface: en1\n");
  reg.followDefaultRoute();
  EXPECT_NE(std::find(runner.calls.begin(), runner.calls.end(),
                      "route -q -n add -inet6 2001:db8::7 -interface en1"),
            runner.calls.end());
  EXPECT_EQ(logs,
            (std::vector<std::string>{"[work] network changed: endpoint 2001:db8::7 now via en1"}));
}

TEST_F(followFixture, FailedLookupChangesNothing) {
  runner.failOn("route -n get -inet default", "not in table");
  runner.failOn("route -n get -inet6 default", "not in table");
  reg.followDefaultRoute();
  // Only the two lookups run; a failed lookup leaves the records and routes as they were.
  EXPECT_EQ(runner.calls.size(), 2u);
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(reg.up["home"]->endpoints[ip("198.51.100.7")], (gateway{"192.168.1.1", "en0"}));
}

}  // namespace
}  // namespace ordaline
