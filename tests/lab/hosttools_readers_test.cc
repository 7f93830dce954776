// The host tools' outputs, read by the daemon's own readers, through the daemon's own
// runner. The test process moves itself into a network namespace and a mount
// namespace of its own (with its own /run and /etc/resolv.conf), so nothing it does
// reaches the machine, and everything goes when it exits. Needs root; skipped
// otherwise.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ipaddr.h"
#include "daemon/patterns.h"
#include "daemon/runner.h"
#include "netcfg/dns.h"
#include "netcfg/dnslock.h"
#include "netcfg/routes.h"

namespace ordaline {
namespace {

// Bind-mounted over kResolvPath, so the tests read and rewrite it directly; writeFile truncates
// the file in place, which keeps the mount showing the new text.
constexpr const char* kResolvPath = "/etc/resolv.conf";
constexpr const char* kResolvFile = "/run/hosttools-test/resolv.conf";
// Written before each DNS test and compared byte for byte after a restore, so every line of it
// must come back unchanged.
const std::string kOriginalResolv =
    "# from the network\nnameserver 192.0.2.1\nsearch lan.example\noptions edns0\n";

// Empty when every namespace step succeeded; otherwise SetUp skips each test with this reason.
std::string setupError;  // why the private namespaces could not be made

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a system command for the test's own set-up; the test fails when it does.
void sys(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  RunResult r = realRun(argv[0], args);
  // ASSERT_FALSE returns only from sys, so the calling test is marked failed but goes on to its
  // next step.
  ASSERT_FALSE(r.err) << r.err.message();
}

// The namespaces, made once for the whole process before any thread exists.
std::string enterPrivateNamespaces() {
  if (::geteuid() != 0) return "needs root";
  // The new network namespace holds only a loopback device, and it is down, which is why the suite
  // brings lo up.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare failed";
  // Making every mount private first keeps the /run tmpfs and the resolv.conf bind mount from
  // propagating to the host's namespace where / is a shared mount.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private";
  if (::mount("hosttools-test", "/run", "tmpfs", 0, "mode=0755") != 0) return "mount /run";
  ::mkdir("/run/hosttools-test", 0755);
  writeFile(kResolvFile, kOriginalResolv);
  if (::mount(kResolvFile, kResolvPath, nullptr, MS_BIND, nullptr) != 0) return "bind resolv.conf";
  setHostToolsDir(ORDALINE_LIBEXEC_DIR);
  return "";
}

class HostToolsTest : public ::testing::Test {
 protected:
  // Runs once before the first test; a failed step is recorded, not asserted, so no ip command
  // ever runs outside the private namespaces.
  static void SetUpTestSuite() {
    setupError = enterPrivateNamespaces();
    if (!setupError.empty()) return;
    // en0 is the one enabled service; its peer stays down (a disabled service); a TUN
    // device stands for a tunnel and is no service at all.
    sys({"ip", "link", "set", "lo", "up"});
    sys({"ip", "link", "add", "en0", "type", "veth", "peer", "name", "en0peer"});
    sys({"ip", "link", "set", "en0", "up"});
    sys({"ip", "addr", "add", "192.0.2.2/24", "dev", "en0"});
    // nodad makes the address usable at once instead of tentative, so an IPv6 default via
    // 2001:db8:1::1 can be added straight away.
    sys({"ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "en0", "nodad"});
    sys({"ip", "tuntap", "add", "mode", "tun", "name", "utun3"});
    sys({"ip", "link", "set", "utun3", "up"});
  }

  void SetUp() override {
    if (!setupError.empty()) GTEST_SKIP() << setupError;
  }

  void TearDown() override {
    if (!setupError.empty()) return;
    // Results are unchecked, so a family with no default route does not fail teardown; exact
    // limits the flush to the default prefix, leaving links and addresses for the next test.
    realRun("ip", {"-4", "route", "flush", "exact", "0.0.0.0/0"});
    realRun("ip", {"-6", "route", "flush", "exact", "::/0"});
  }
};

// An empty gateway means parseRouteGet must report no next hop, only the interface.
struct routeCase {
  std::string name;
  std::vector<std::vector<std::string>> setup;
  std::string family;
  std::string gateway;
  std::string iface;
};

TEST_F(HostToolsTest, DefaultRouteLookupReadsAsTheDaemonExpects) {
  // The cases share one fixture, so each ends with an explicit TearDown; otherwise the next lookup
  // would still see the previous case's default route.
  const std::vector<routeCase> cases = {
      {"IPv4 next hop", {{"ip", "route", "add", "default", "via", "192.0.2.1"}}, "-inet", "192.0.2.1", "en0"},
      {"lowest metric wins",
       {{"ip", "route", "add", "default", "via", "192.0.2.1", "metric", "200"},
        {"ip", "route", "add", "default", "via", "192.0.2.9", "metric", "100"}},
       "-inet", "192.0.2.9", "en0"},
      {"interface only", {{"ip", "route", "add", "default", "dev", "utun3"}}, "-inet", "", "utun3"},
      {"IPv6 next hop", {{"ip", "-6", "route", "add", "default", "via", "2001:db8:1::1"}}, "-inet6",
       "2001:db8:1::1", "en0"},
      // A scoped next hop is not an address the daemon can route to: the route goes
      // to the interface instead.
      {"IPv6 link-local next hop",
       {{"ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "en0"}}, "-inet6", "", "en0"},
  };
  for (const routeCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& argv : c.setup) sys(argv);
    RunResult r = realRun("route", {"-n", "get", c.family, "default"});
    ASSERT_FALSE(r.err) << r.err.message();
    routeGet got = parseRouteGet(r.output);
    EXPECT_EQ(got.gateway, c.gateway);
    EXPECT_EQ(got.iface, c.iface);
    TearDown();
  }
}

TEST_F(HostToolsTest, MissingDefaultRouteFailsTheLookup) {
  // No test leaves a default route behind, so both lookups fail, and only the last output line is
  // compared.
  for (const char* family : {"-inet", "-inet6"}) {
    RunResult r = realRun("route", {"-n", "get", family, "default"});
    ASSERT_TRUE(r.err) << family;
    EXPECT_EQ(lastLine(r.output), "route: writing to routing socket: not in table");
  }
  sys({"ip", "route", "add", "default", "via", "192.0.2.1"});
  // An IPv6 endpoint on a host with an IPv4 default route only: the daemon's error.
  config conf;
  peer p;
  p.Endpoint = "[2001:db8:9::7]:51820";
  p.AllowedIPs = {*IPPrefix::parse("0.0.0.0/0")};
  conf.Peers = {p};
  // Each endpoint is passed mapped to itself; with only an IPv4 default present, the lookup for
  // the IPv6 endpoint must fail.
  Result<endpointMap> got = endpointGateways(conf, realRun, {{p.Endpoint, p.Endpoint}});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "no default route: is the network up?");
}

TEST_F(HostToolsTest, EndpointRoutesFollowTheLookup) {
  sys({"ip", "route", "add", "default", "via", "192.0.2.1"});
  config conf;
  peer p;
  p.Endpoint = "198.51.100.7:51820";
  p.AllowedIPs = {*IPPrefix::parse("0.0.0.0/0")};
  conf.Peers = {p};
  // The gateway is keyed by the endpoint address without its port, and must be the default route's
  // next hop and interface.
  Result<endpointMap> got = endpointGateways(conf, realRun, {{p.Endpoint, p.Endpoint}});
  ASSERT_FALSE(got.err) << got.err.message();
  const IPAddr endpoint = *IPAddr::parse("198.51.100.7");
  EXPECT_EQ(got.value.at(endpoint), (gateway{"192.0.2.1", "en0"}));
  // Only the plan's route commands are run, each split into program and arguments.
  for (const cmd& c : planUp("", config{}, got.value)) {
    if (c[0] != "route") continue;
    RunResult r = realRun(c[0], std::vector<std::string>(c.begin() + 1, c.end()));
    ASSERT_FALSE(r.err) << r.err.message();
  }
  RunResult shown = realRun("ip", {"-4", "-o", "route", "show", "exact", "198.51.100.7/32"});
  EXPECT_NE(shown.output.find("198.51.100.7 via 192.0.2.1 dev en0"), std::string::npos) << shown.output;
  // Every planDown command runs; the same one-line, exact /32 query must then print nothing.
  for (const cmd& c : planDown(got.value)) {
    RunResult r = realRun(c[0], std::vector<std::string>(c.begin() + 1, c.end()));
    ASSERT_FALSE(r.err) << r.err.message();
  }
  shown = realRun("ip", {"-4", "-o", "route", "show", "exact", "198.51.100.7/32"});
  EXPECT_EQ(shown.output, "");
}

TEST_F(HostToolsTest, ServiceListReadsAsTheEnabledServices) {
  RunResult r = realRun("networksetup", {"-listallnetworkservices"});
  ASSERT_FALSE(r.err) << r.err.message();
  // lo and utun3 are up yet absent from the list, so being up is not enough to count as a service.
  EXPECT_EQ(parseServices(r.output), std::vector<std::string>{"en0"}) << r.output;
}

TEST_F(HostToolsTest, DnsSettingsSaveSetAndRestore) {
  writeFile(kResolvFile, kOriginalResolv);
  const std::vector<IPAddr> servers = {*IPAddr::parse("10.64.0.1"), *IPAddr::parse("fd10::1")};

  Result<savedSettings> dns = setDNS(realRun, servers);
  ASSERT_FALSE(dns.err) << dns.err.message();
  EXPECT_EQ(dns.value, (savedSettings{{"en0", {"Empty"}}}));
  Result<savedSettings> search = setSearch(realRun, {"corp.example", "vpn.example"});
  ASSERT_FALSE(search.err) << search.err.message();
  EXPECT_EQ(search.value, (savedSettings{{"en0", {"Empty"}}}));

  RunResult r = realRun("networksetup", {"-getdnsservers", "en0"});
  EXPECT_EQ(parseDnsServers(r.output), (std::vector<std::string>{"10.64.0.1", "fd10::1"}));
  r = realRun("networksetup", {"-getsearchdomains", "en0"});
  EXPECT_EQ(parseSearchDomains(r.output), (std::vector<std::string>{"corp.example", "vpn.example"}));
  const std::string during = readFile(kResolvFile);
  EXPECT_NE(during.find("nameserver 10.64.0.1\nnameserver fd10::1\n"), std::string::npos) << during;
  EXPECT_NE(during.find("search corp.example vpn.example\n"), std::string::npos) << during;

  // Restored in the reverse order of setting; afterwards the file must equal its starting text
  // exactly.
  restoreSearch(realRun, search.value);
  restoreDNS(realRun, dns.value);
  EXPECT_EQ(readFile(kResolvFile), kOriginalResolv);
}

TEST_F(HostToolsTest, SavedManualServersComeBack) {
  writeFile(kResolvFile, kOriginalResolv);
  sys({"networksetup", "-setdnsservers", "en0", "192.0.2.53", "2001:db8::53"});
  Result<savedSettings> dns = setDNS(realRun, {*IPAddr::parse("10.64.0.1")});
  ASSERT_FALSE(dns.err) << dns.err.message();
  EXPECT_EQ(dns.value, (savedSettings{{"en0", {"192.0.2.53", "2001:db8::53"}}}));
  restoreDNS(realRun, dns.value);
  RunResult r = realRun("networksetup", {"-getdnsservers", "en0"});
  EXPECT_EQ(parseDnsServers(r.output), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  // Clearing the manual servers with Empty must bring the file back to its starting text.
  sys({"networksetup", "-setdnsservers", "en0", "Empty"});
  EXPECT_EQ(readFile(kResolvFile), kOriginalResolv);
}

TEST_F(HostToolsTest, EnableTokenReadsWithTheTokenPattern) {
  // Each enable returns its own token: two calls give two different tokens, each released on its
  // own, and a released token cannot be released again.
  RunResult first = realRun("pfctl", {"-E"});
  ASSERT_FALSE(first.err) << first.err.message();
  std::optional<std::string> token = findToken(first.output);
  ASSERT_TRUE(token) << first.output;
  RunResult second = realRun("pfctl", {"-E"});
  std::optional<std::string> other = findToken(second.output);
  ASSERT_TRUE(other) << second.output;
  EXPECT_NE(*token, *other);

  EXPECT_FALSE(realRun("pfctl", {"-X", *token}).err);
  EXPECT_TRUE(realRun("pfctl", {"-X", *token}).err) << "a token was released twice";
  EXPECT_FALSE(realRun("pfctl", {"-X", *other}).err);
}

TEST_F(HostToolsTest, TheDaemonsRulesLoadAndFlush) {
  const std::string path = "/run/hosttools-test/home.pf";
  writeFile(path, pfRules("utun3", {*IPAddr::parse("10.64.0.1"), *IPAddr::parse("fd10::1")}));
  const std::string anchor = anchorName("home-1.x");
  RunResult load = realRun("pfctl", {"-a", anchor, "-f", path});
  ASSERT_FALSE(load.err) << load.err.message();
  // Its table name is pf_ plus the anchorName result for home-1.x with the slash and dots turned
  // into underscores, plus a trailing underscore.
  RunResult tables = realRun("nft", {"list", "tables"});
  EXPECT_NE(tables.output.find("table inet pf_com_apple_250_MORVANTISZivoruv_home_1_x_"), std::string::npos)
      << tables.output;
  RunResult flush = realRun("pfctl", {"-a", anchor, "-F", "all"});
  ASSERT_FALSE(flush.err) << flush.err.message();
  // With no other table in this namespace, flushing the anchor must leave the listing empty.
  EXPECT_EQ(realRun("nft", {"list", "tables"}).output, "");
}

}  // namespace
}  // namespace ordaline
