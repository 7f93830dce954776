/*
 * Tests how the route planner turns a tunnel config and an endpoint gateway map into host
 * commands, and how those gateways are found. planUp output is compared word for word: alias lines
 * for each interface address, then "ifconfig IFACE up", one interface route per allowed prefix in
 * peer order with each /0 split into two /1 halves, then one route per endpoint. endpointGateways
 * runs "route -n get" through a fake runner whose answers and recorded calls drive each case,
 * while parseRouteGet and planDown are checked directly.
 */
#include "netcfg/routes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_runner.h"

namespace ordaline {
namespace {

using testing::fakeRunner;
using testing::joined;

// A text that fails to parse records a test failure but still returns a default address, so the
// case runs on and reports every bad literal.
IPAddr ip(const char* text) {
  std::optional<IPAddr> a = IPAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IPAddr{});
}

IPPrefix pfx(const char* text) {
  std::optional<IPPrefix> p = IPPrefix::parse(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(IPPrefix{});
}

// Allowed prefixes are masked to their network. An empty endpoint means the peer has none and gets
// no lookup.
peer makePeer(std::vector<const char*> allowed, std::string endpoint = "") {
  peer p;
  for (const char* a : allowed) p.AllowedIPs.push_back(pfx(a).masked());
  p.Endpoint = std::move(endpoint);
  return p;
}

// Joins each command into one line, so a mismatch prints readable commands.
std::vector<std::string> texts(const std::vector<cmd>& plan) {
  std::vector<std::string> out;
  for (const cmd& c : plan) out.push_back(joined(c));
  return out;
}

// What the route tool prints for "route -n get default" on a typical host.
const char* const kRouteGetEn0 =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";

// "link#4" is a link-level next hop, not an address, so parsing leaves the gateway empty and keeps
// interface en0.
const char* const kRouteGetLinkLevel =
    "   route to: default\n"
    "    gateway: link#4\n"
    "  interface: en0\n";

config workedExample() {
  config conf;
  conf.Addresses = {pfx("10.64.0.2/32"), pfx("fd10::2/128")};
  conf.Peers = {makePeer({"0.0.0.0/0", "::/0"}, "vpn.example.net:51820")};
  return conf;
}

TEST(PlanUp, WorkedExample) {
  fakeRunner fake;
  fake.answer("route -n get -inet default", testing::ok(kRouteGetEn0));
  config conf = workedExample();
  Result<endpointMap> eps =
      endpointGateways(conf, fake.fn(), {{"vpn.example.net:51820", "198.51.100.7:51820"}});
  ASSERT_FALSE(eps.err) << eps.err.message();

  EXPECT_EQ(texts(planUp("utun5", conf, eps.value)),
            (std::vector<std::string>{
                "ifconfig utun5 inet 10.64.0.2/32 10.64.0.2 alias",
                "ifconfig utun5 inet6 fd10::2/128 alias",
                "ifconfig utun5 up",
                "route -q -n add -inet 0.0.0.0/1 -interface utun5",
                "route -q -n add -inet 128.0.0.0/1 -interface utun5",
                "route -q -n add -inet6 ::/1 -interface utun5",
                "route -q -n add -inet6 8000::/1 -interface utun5",
                "route -q -n add -inet 198.51.100.7 -gateway 192.168.1.1",
            }));
  // The endpoint is IPv4, so only the IPv4 default route is looked up.
  EXPECT_EQ(fake.callTexts(), std::vector<std::string>{"route -n get -inet default"});
}

// With no IP next hop, the endpoint route goes out the interface that the default route names:
// there are still 8 commands, with "-interface en0" in the last.
TEST(PlanUp, WorkedExampleWithoutIpNextHop) {
  fakeRunner fake;
  fake.answer("route -n get -inet default", testing::ok(kRouteGetLinkLevel));
  config conf = workedExample();
  Result<endpointMap> eps =
      endpointGateways(conf, fake.fn(), {{"vpn.example.net:51820", "198.51.100.7:51820"}});
  ASSERT_FALSE(eps.err);
  std::vector<std::string> plan = texts(planUp("utun5", conf, eps.value));
  ASSERT_EQ(plan.size(), 8u);
  EXPECT_EQ(plan.back(), "route -q -n add -inet 198.51.100.7 -interface en0");
}

// One table row: the arguments to planUp and the exact commands expected.
struct planCase {
  const char* name;
  std::string iface;
  config conf;
  endpointMap endpoints;
  std::vector<cmd> want;
};

std::vector<planCase> planCases() {
  std::vector<planCase> cases;
  {
    // With no addresses the plan starts at "up", which is still issued.
    planCase c{"no addresses", "utun3", {}, {}, {}};
    c.conf.Peers = {makePeer({"10.0.0.0/8"})};
    c.want = {{"ifconfig", "utun3", "up"},
              {"route", "-q", "-n", "add", "-inet", "10.0.0.0/8", "-interface", "utun3"}};
    cases.push_back(c);
  }
  {
    // The shape the watcher uses to re-point one endpoint route.
    planCase c{"empty interface with one endpoint", "", {}, {}, {}};
    // The interface name is passed through even when empty, and the gateway route to the endpoint
    // needs no tunnel interface.
    c.endpoints = {{ip("203.0.113.9"), gateway{"192.168.1.1", "en0"}}};
    c.want = {{"ifconfig", "", "up"},
              {"route", "-q", "-n", "add", "-inet", "203.0.113.9", "-gateway", "192.168.1.1"}};
    cases.push_back(c);
  }
  {
    planCase c{"two peers with 0.0.0.0/0", "utun1", {}, {}, {}};
    // Duplicate prefixes are not merged: each peer's /0 gives its own pair of halves, in peer
    // order.
    c.conf.Peers = {makePeer({"0.0.0.0/0"}), makePeer({"0.0.0.0/0"})};
    cmd low{"route", "-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun1"};
    cmd high{"route", "-q", "-n", "add", "-inet", "128.0.0.0/1", "-interface", "utun1"};
    c.want = {{"ifconfig", "utun1", "up"}, low, high, low, high};
    cases.push_back(c);
  }
  {
    planCase c{"prefix listed twice in one peer", "utun1", {}, {}, {}};
    c.conf.Peers = {makePeer({"10.1.0.0/16", "10.1.0.0/16"})};
    cmd r{"route", "-q", "-n", "add", "-inet", "10.1.0.0/16", "-interface", "utun1"};
    c.want = {{"ifconfig", "utun1", "up"}, r, r};
    cases.push_back(c);
  }
  {
    planCase c{"interface-only and empty gateways", "utun2", {}, {}, {}};
    // An empty gateway with an interface gives an interface route; with both empty, no add is
    // planned for that endpoint.
    c.endpoints = {{ip("2001:db8::7"), gateway{"", "en1"}}, {ip("198.51.100.9"), gateway{"", ""}}};
    c.want = {{"ifconfig", "utun2", "up"},
              {"route", "-q", "-n", "add", "-inet6", "2001:db8::7", "-interface", "en1"}};
    cases.push_back(c);
  }
  {
    // 4-in-6 values are IPv6 everywhere: addresses, routes and endpoints.
    planCase c{"IPv4-mapped values count as IPv6", "utun4", {}, {}, {}};
    // IPv4-mapped addresses take -inet6 everywhere, including the endpoint route through fe80::1.
    c.conf.Addresses = {pfx("::ffff:10.64.0.2/128")};
    c.conf.Peers = {makePeer({"::ffff:10.0.0.0/104"})};
    c.endpoints = {{ip("::ffff:198.51.100.7"), gateway{"fe80::1", ""}}};
    c.want = {{"ifconfig", "utun4", "inet6", "::ffff:10.64.0.2/128", "alias"},
              {"ifconfig", "utun4", "up"},
              {"route", "-q", "-n", "add", "-inet6", "::ffff:10.0.0.0/104", "-interface", "utun4"},
              {"route", "-q", "-n", "add", "-inet6", "::ffff:198.51.100.7", "-gateway", "fe80::1"}};
    cases.push_back(c);
  }
  {
    planCase c{"interface addresses keep their host bits", "utun6", {}, {}, {}};
    // Interface addresses keep their host bits, unlike allowed prefixes, which makePeer masks.
    c.conf.Addresses = {pfx("10.64.0.2/24"), pfx("fd10::2/64")};
    c.want = {{"ifconfig", "utun6", "inet", "10.64.0.2/24", "10.64.0.2", "alias"},
              {"ifconfig", "utun6", "inet6", "fd10::2/64", "alias"},
              {"ifconfig", "utun6", "up"}};
    cases.push_back(c);
  }
  return cases;
}

TEST(PlanUp, Cases) {
  for (const planCase& c : planCases()) {
    EXPECT_EQ(planUp(c.iface, c.conf, c.endpoints), c.want) << c.name;
  }
}

TEST(PlanUp, EndpointRoutesComeAfterAllTunnelRoutes) {
  config conf;
  conf.Peers = {makePeer({"0.0.0.0/0"}), makePeer({"::/0", "10.9.0.0/16"})};
  endpointMap eps{{ip("198.51.100.7"), gateway{"192.168.1.1", "en0"}},
                  {ip("2001:db8::9"), gateway{"fe80::1", "en0"}}};
  std::vector<cmd> plan = planUp("utun7", conf, eps);
  ASSERT_EQ(plan.size(), 1u + 5u + 2u);
  for (size_t i = 1; i < 6; i++) EXPECT_EQ(plan[i].back(), "utun7") << joined(plan[i]);
  for (size_t i = 6; i < 8; i++) EXPECT_EQ(plan[i][6], "-gateway") << joined(plan[i]);
}

// Sorted because only the set of commands is checked, not their order. A delete is planned for
// every entry in the family of its address, even one whose gateway and interface are both empty.
TEST(PlanDown, DeletesEveryEndpointRouteInItsFamily) {
  endpointMap eps{{ip("198.51.100.7"), gateway{"192.168.1.1", "en0"}},
                  {ip("2001:db8::7"), gateway{"", "en0"}},
                  {ip("::ffff:203.0.113.1"), gateway{"", ""}}};
  std::vector<std::string> plan = texts(planDown(eps));
  std::sort(plan.begin(), plan.end());
  EXPECT_EQ(plan, (std::vector<std::string>{
                      "route -q -n delete -inet 198.51.100.7",
                      "route -q -n delete -inet6 2001:db8::7",
                      "route -q -n delete -inet6 ::ffff:203.0.113.1",
                  }));
  EXPECT_TRUE(planDown({}).empty());
}

// Keys match case exactly and are trimmed, and values are trimmed of spaces, tabs and CR; the last
// gateway and interface lines win. A gateway is kept only when it is a plain IP address: link#,
// hardware addresses, %-scoped addresses and leading zeros give an empty gateway, and a later
// non-address line clears an earlier good one.
TEST(ParseRouteGet, Table) {
  struct {
    const char* name;
    const char* output;
    routeGet want;
  } cases[] = {
      {"typical output", kRouteGetEn0, {"192.168.1.1", "en0"}},
      {"link-level next hop", kRouteGetLinkLevel, {"", "en0"}},
      {"hardware address next hop", "gateway: 0:1c:42:0:0:18\ninterface: en0\n", {"", "en0"}},
      {"scoped IPv6 next hop", "gateway: fe80::1%en0\ninterface: en0\n", {"", "en0"}},
      {"IPv6 next hop (value holds colons)",
       "gateway: 2001:db8::1\ninterface: en0",
       {"2001:db8::1", "en0"}},
      {"unscoped link-local next hop", "gateway: fe80::1\ninterface: en0", {"fe80::1", "en0"}},
      {"embedded IPv4 next hop", "gateway: ::ffff:192.168.1.1\n", {"::ffff:192.168.1.1", ""}},
      {"padded keys and values",
       "   gateway   :   10.0.0.1   \r\n\t interface \t:  en5 \r\n",
       {"10.0.0.1", "en5"}},
      {"last line wins",
       "gateway: 10.0.0.1\ninterface: en0\ngateway: 10.0.0.2\ninterface: en1\n",
       {"10.0.0.2", "en1"}},
      {"last line wins, even when it is not an address",
       "gateway: 10.0.0.1\ngateway: link#4\n",
       {"", ""}},
      {"keys match case exactly", "Gateway: 10.0.0.1\nINTERFACE: en0\n", {"", ""}},
      {"headings without a colon are skipped", "recvpipe sendpipe\ngateway 10.0.0.1\n", {"", ""}},
      {"no gateway, no interface", "route: writing to routing socket: not in table\n", {"", ""}},
      {"empty output", "", {"", ""}},
      {"leading zeros are not dotted decimal", "gateway: 010.0.0.1\n", {"", ""}},
  };
  for (const auto& c : cases) {
    routeGet got = parseRouteGet(c.output);
    EXPECT_EQ(got.gateway, c.want.gateway) << c.name;
    EXPECT_EQ(got.iface, c.want.iface) << c.name;
  }
}

// Without a default prefix no lookup runs and the map stays empty, so there is nothing to delete
// either.
TEST(EndpointGateways, SplitTunnelRunsNothing) {
  fakeRunner fake;
  config conf;
  conf.Peers = {makePeer({"10.0.0.0/8"}, "198.51.100.7:51820")};
  Result<endpointMap> eps =
      endpointGateways(conf, fake.fn(), {{"198.51.100.7:51820", "198.51.100.7:51820"}});
  EXPECT_FALSE(eps.err);
  EXPECT_TRUE(eps.value.empty());
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(planDown(eps.value).empty());
}

// Peer a's IPv4 /0 makes every peer eligible. a gets an -inet lookup and b's bracketed IPv6
// endpoint an -inet6 one, while c, d and e are skipped for their resolved texts and the last peer
// for having no endpoint. The scoped fe80::1%en0 answer leaves b with interface en0 only.
TEST(EndpointGateways, OneLookupPerPeerInTheEndpointsFamily) {
  fakeRunner fake;
  fake.answer("route -n get -inet default", testing::ok(kRouteGetEn0));
  fake.answer("route -n get -inet6 default", testing::ok("gateway: fe80::1%en0\ninterface: en0\n"));
  config conf;
  // An IPv4 full tunnel gives IPv6 endpoints their lookup too.
  conf.Peers = {makePeer({"0.0.0.0/0"}, "a.example:1"),   makePeer({"10.0.0.0/8"}, "b.example:2"),
                makePeer({"10.1.0.0/16"}, "c.example:3"), makePeer({"10.2.0.0/16"}, "d.example:4"),
                makePeer({"10.3.0.0/16"}, "e.example:5"), makePeer({"10.4.0.0/16"})};
  resolvedMap resolved{{"a.example:1", "198.51.100.7:1"},
                       {"b.example:2", "[2001:db8::2]:2"},
                       {"c.example:3", ""},               // empty entry: skipped
                       {"d.example:4", "not-an-ip:4"},    // host is no address: skipped
                       {"e.example:5", "198.51.100.9"}};  // no port: skipped
  Result<endpointMap> eps = endpointGateways(conf, fake.fn(), resolved);
  ASSERT_FALSE(eps.err) << eps.err.message();
  EXPECT_EQ(fake.callTexts(), (std::vector<std::string>{"route -n get -inet default",
                                                        "route -n get -inet6 default"}));
  EXPECT_EQ(eps.value, (endpointMap{{ip("198.51.100.7"), gateway{"192.168.1.1", "en0"}},
                                    {ip("2001:db8::2"), gateway{"", "en0"}}}));
}

TEST(EndpointGateways, TwoEndpointsOnOneAddress) {
  fakeRunner fake;
  fake.answer("route -n get -inet default",
              {testing::ok("gateway: 192.168.1.1\ninterface: en0\n"),
               testing::ok("gateway: 192.168.7.1\ninterface: en7\n")});
  config conf;
  conf.Peers = {makePeer({"0.0.0.0/0"}, "one.example:51820"),
                makePeer({"::/0"}, "two.example:51821")};
  Result<endpointMap> eps = endpointGateways(
      conf, fake.fn(),
      {{"one.example:51820", "198.51.100.7:51820"}, {"two.example:51821", "198.51.100.7:51821"}});
  ASSERT_FALSE(eps.err);
  EXPECT_EQ(fake.calls().size(), 2u);  // nothing cached between peers
  EXPECT_EQ(eps.value, (endpointMap{{ip("198.51.100.7"), gateway{"192.168.7.1", "en7"}}}));
  std::vector<std::string> plan = texts(planUp("utun5", conf, eps.value));
  EXPECT_EQ(std::count_if(
                plan.begin(), plan.end(),
                [](const std::string& l) { return l.find("198.51.100.7") != std::string::npos; }),
            1);
}

// The bracketed mapped address is IPv6, so the -inet6 default is looked up. The entry is kept with
// an empty gateway, so planUp with an empty config adds only "up" while planDown still deletes the
// route.
TEST(EndpointGateways, MappedEndpointLooksUpTheIPv6Route) {
  fakeRunner fake;
  config conf;
  conf.Peers = {makePeer({"0.0.0.0/0"}, "[::ffff:198.51.100.7]:51820")};
  Result<endpointMap> eps = endpointGateways(
      conf, fake.fn(), {{"[::ffff:198.51.100.7]:51820", "[::ffff:198.51.100.7]:51820"}});
  ASSERT_FALSE(eps.err);
  EXPECT_EQ(fake.callTexts(), std::vector<std::string>{"route -n get -inet6 default"});
  // Nothing printed: the entry exists with an empty gateway; only its delete is planned.
  EXPECT_EQ(eps.value, (endpointMap{{ip("::ffff:198.51.100.7"), gateway{}}}));
  EXPECT_EQ(texts(planDown(eps.value)),
            std::vector<std::string>{"route -q -n delete -inet6 ::ffff:198.51.100.7"});
  EXPECT_EQ(planUp("utun5", {}, eps.value).size(), 1u);
}

// The first peer's IPv4 lookup succeeds but the second peer's IPv6 lookup fails. The whole call
// then fails with the fixed message, returns no partial map and never reaches the third peer.
TEST(EndpointGateways, LookupFailureStopsWithoutAMap) {
  fakeRunner fake;
  fake.answer("route -n get -inet default", testing::ok(kRouteGetEn0));
  // A host without an IPv6 default route: the tool fails.
  fake.answer(
      "route -n get -inet6 default",
      testing::fail("route -n get -inet6 default: route: writing to routing socket: not in table"));
  config conf;
  conf.Peers = {makePeer({"0.0.0.0/0"}, "a:1"), makePeer({"10.0.0.0/8"}, "b:2"),
                makePeer({"10.1.0.0/16"}, "c:3")};
  Result<endpointMap> eps = endpointGateways(
      conf, fake.fn(),
      {{"a:1", "198.51.100.7:1"}, {"b:2", "[2001:db8::2]:2"}, {"c:3", "198.51.100.8:3"}});
  ASSERT_TRUE(eps.err);
  EXPECT_EQ(eps.err.message(), "no default route: is the network up?");
  EXPECT_TRUE(eps.value.empty());
  EXPECT_EQ(fake.calls().size(), 2u);  // the third peer is never looked up
}

}  // namespace
}  // namespace ordaline
