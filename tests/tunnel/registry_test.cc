/*
 * Checks the tunnel registry against fakes: a scripted engine, a runner that records each shell
 * command and returns canned output, an in-memory keychain, a stub resolver and a temporary state
 * directory for each test. Most tests bring a tunnel up from configuration text. They then check
 * the exact order of engine events and system commands, and the state files left behind: saved DNS
 * and search lists, the pf token, the sealed copy and the pf rules. Down, stopAll, a failed up or
 * a replacing up must undo those steps in reverse order. Restart tests build a second registry
 * over the same directory. The last two tests cover the namedPeers and hexKey helpers.
 */
#include "tunnel/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/codec.h"
#include "support/fakes.h"
#include "vault/keychain.h"

namespace ordaline {
namespace {

namespace fs = std::filesystem;
using testing::engineScript;
using testing::fakeEngine;
using testing::fakeRunner;

// Keys: 32 bytes of 0x01.., written in base64.
const std::string PRIV = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string PUB = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
// The same keys as the engine names them: 32 bytes in lowercase hex.
std::string repeated(const char* byteHex) {
  // Each two-character byte is appended 32 times, so repeated("02") gives "0202…02", 64
  // characters, matching the hex keys the engine reports.
  std::string s;
  for (int i = 0; i < 32; i++) s += byteHex;
  return s;
}
const std::string PRIVHEX = repeated("01");
const std::string PUBHEX = repeated("02");

// The extra text lands inside [Interface] before [Peer], so tests pass "" to drop the DNS line or
// add lines such as MTU.
std::string fullTunnel(const std::string& extraInterface = "DNS = 10.64.0.1\n") {
  return "[Interface]\nPrivateKey = " + PRIV + "\nAddress = 10.64.0.2/32\n" + extraInterface +
         "[Peer]\nPublicKey = " + PUB + "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0\n";
}

// A file that cannot be opened reads as an empty string rather than failing the test.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int modeOf(const std::string& path) {
  struct stat st;
  // Only the permission bits are kept, so a private file compares equal to 0600; -1 means stat
  // failed, usually because the file is missing.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// An in-memory keychain in place of the command-line tool.
struct memoryKeychain {
  // Empty means no item is stored; a second add is refused with "item exists", as the real
  // keychain would refuse a duplicate.
  std::optional<std::string> stored;
  void install() {
    // The hooks capture this, so the fixture member must outlive every registry call that reaches
    // the keychain.
    keychainFind = [this]() -> Result<SecretString> {
      if (!stored) return Result<SecretString>::fail("item not found");
      return {SecretString(*stored), {}};
    };
    keychainAdd = [this](const SecretString& password) -> Error {
      if (stored) return Error("item exists");
      stored = std::string(password.view());
      return {};
    };
  }
};

struct registryFixture : ::testing::Test {
  // One script is shared by the fixture and every fake engine makeRegistry creates, so events from
  // a restarted registry land in the same list.
  std::shared_ptr<engineScript> script = std::make_shared<engineScript>();
  fakeRunner runner;
  memoryKeychain keychain;
  std::string dir;
  std::vector<std::string> logs;
  std::unique_ptr<tunnels> reg;

  void SetUp() override {
    // The process id and test name keep concurrent test runs apart; remove_all clears anything a
    // killed run left.
    dir = fs::temp_directory_path() /
          ("registry-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    keychain.install();
    runner.answer("route -n get -inet default", "gateway: 192.168.1.1\ninterface: en0\n");
    runner.answer("networksetup -listallnetworkservices",
                  "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
    runner.answer("networksetup -getdnsservers Wi-Fi",
                  "There aren't any DNS Servers set on Wi-Fi.\n");
    runner.answer("networksetup -getsearchdomains Wi-Fi", "corp.example\n");
    runner.answer("pfctl -E", "pf enabled\nToken : 42\n");
    // Built last, after the keychain hooks and runner answers are in place.
    reg = makeRegistry();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<tunnels> makeRegistry() {
    auto r =
        newTunnels(runner.fn(), dir, [this](std::string_view line) { logs.emplace_back(line); });
    r->eng = std::make_shared<fakeEngine>(script);
    r->resolve = [](const std::string& endpoint) -> Result<std::string> {
      if (endpoint.starts_with("nowhere.")) return Result<std::string>::fail("cannot resolve");
      if (endpoint.starts_with("vpn.example:")) return {"203.0.113.9:" + endpoint.substr(12), {}};
      return {endpoint, {}};
    };
    return r;
  }
  std::string anchorCmd(const std::string& rest) {
    // The pf anchor for tunnel "home"; every pf load, flush and release in these tests goes
    // through it.
    return "pfctl -a com.apple/250.MORVANTISZivoruv.home " + rest;
  }
};

TEST_F(registryFixture, UpRunsEveryStepInOrderAndDownUndoesThem) {
  ASSERT_FALSE(reg->upFromText("home", fullTunnel()));

  // With no MTU line the device is created with 1420; the MTU test shows a configured value
  // replacing it.
  EXPECT_EQ(script->events, (std::vector<std::string>{"create 1420", "device home", "up utun7"}));
  ASSERT_EQ(script->applied.size(), 1u);
  // Keys reach the engine in hex, the peer list and allowed IPs are replaced rather than merged,
  // and the endpoint comes through the stub resolver unchanged.
  EXPECT_EQ(script->applied[0],
            "private_key=" + PRIVHEX + "\nreplace_peers=true\npublic_key=" + PUBHEX +
                "\nendpoint=198.51.100.7:51820\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n");
  EXPECT_EQ(runner.calls,
            (std::vector<std::string>{
                "route -n get -inet default",
                "route -q -n delete -inet 198.51.100.7",  // a stale route of a killed run
                "ifconfig utun7 inet 10.64.0.2/32 10.64.0.2 alias",
                "ifconfig utun7 up",
                "route -q -n add -inet 0.0.0.0/1 -interface utun7",
                "route -q -n add -inet 128.0.0.0/1 -interface utun7",
                "route -q -n add -inet 198.51.100.7 -gateway 192.168.1.1",
                "networksetup -listallnetworkservices",
                "networksetup -getdnsservers Wi-Fi",
                "networksetup -setdnsservers Wi-Fi 10.64.0.1",
                anchorCmd("-f " + dir + "/home.pf"),
                "pfctl -E",
            }));
  // Wi-Fi had no servers, so its saved list is "Empty", the word networksetup takes to clear
  // servers; down writes it back below.
  EXPECT_EQ(readFile(dir + "/home.dns"), R"({"Wi-Fi":["Empty"]})");
  EXPECT_EQ(modeOf(dir + "/home.dns"), 0600);
  // No search domains appear in the config, so no search list is saved.
  EXPECT_FALSE(fs::exists(dir + "/home.search"));
  // The token printed by "pfctl -E" is stored so a later down, even in a restarted daemon, can
  // release it.
  EXPECT_EQ(readFile(dir + "/home.pftoken"), "42");
  EXPECT_TRUE(fs::exists(dir + "/home.sealed"));
  EXPECT_EQ(reg->running(), (std::vector<std::string>{"home"}));

  runner.calls.clear();
  // Down runs the up steps backwards: flush the anchor, release token 42, restore DNS, delete the
  // endpoint route, then close the device.
  ASSERT_FALSE(reg->down("home"));
  EXPECT_EQ(runner.calls, (std::vector<std::string>{
                              anchorCmd("-F all"),
                              "pfctl -X 42",
                              "networksetup -setdnsservers Wi-Fi Empty",
                              "route -q -n delete -inet 198.51.100.7",
                          }));
  EXPECT_EQ(script->events.back(), "close utun7");
  EXPECT_TRUE(reg->running().empty());
  // Down leaves no state file for the name, sealed copy included.
  for (const char* suffix : {".dns", ".search", ".pftoken", ".sealed", ".pf"}) {
    EXPECT_FALSE(fs::exists(dir + "/home" + suffix)) << suffix;
  }
}

TEST_F(registryFixture, EachFailingStepIsUndone) {
  // commandsAfterFailure lists runner calls from the failing one to the end; empty means the
  // runner must never be called. deviceClosed is false only for the first two rows, which fail
  // before a device exists.
  struct row {
    const char* what;
    std::function<void(registryFixture&)> arrange;
    std::string config;
    std::string error;
    std::vector<std::string> commandsAfterFailure;  // runner calls from the failing step on
    bool deviceClosed;
  };
  const std::string endpointDown = "route -q -n delete -inet 198.51.100.7";
  std::vector<row> rows = {
      {"TUN",
       [](auto& f) { f.script->failCreate = "no free unit"; },
       fullTunnel(),
       "utun: no free unit",
       {},
       false},
      {"interface name",
       [](auto& f) { f.script->failName = "no name"; },
       fullTunnel(),
       "no name",
       {},
       false},
      {"endpoint that does not resolve",
       [](auto&) {},
       "[Interface]\nPrivateKey = " + PRIV + "\nAddress = 10.64.0.2/32\n[Peer]\nPublicKey = " +
           PUB + "\nEndpoint = nowhere.example:51820\n",
       "endpoint nowhere.example:51820: cannot resolve",
       {},
       true},
      {"configuration refused",
       [](auto& f) { f.script->failSet = "bad key"; },
       fullTunnel(),
       "configure: bad key",
       {},
       true},
      {"device up",
       [](auto& f) { f.script->failUp = "cannot bind"; },
       fullTunnel(),
       "cannot bind",
       {},
       true},
      {"no default route",
       [](auto& f) { f.runner.failOn("route -n get -inet default", "not in table"); },
       fullTunnel(),
       "no default route: is the network up?",
       {"route -n get -inet default"},
       true},
      {"a route command",
       [](auto& f) { f.runner.failOn("route -q -n add -inet 128.0.0.0/1", "File exists"); },
       fullTunnel(),
       "route -q -n add -inet 128.0.0.0/1 -interface utun7: File exists",
       {"route -q -n add -inet 128.0.0.0/1 -interface utun7",
        "pfctl -a com.apple/250.MORVANTISZivoruv.home -F all", endpointDown},
       true},
      {"DNS servers",
       [](auto& f) { f.runner.failOn("networksetup -setdnsservers Wi-Fi 10.64.0.1", "Error"); },
       fullTunnel(),
       "networksetup -setdnsservers Wi-Fi 10.64.0.1: Error",
       {"networksetup -setdnsservers Wi-Fi 10.64.0.1", "networksetup -setdnsservers Wi-Fi Empty",
        "pfctl -a com.apple/250.MORVANTISZivoruv.home -F all", endpointDown},
       true},
      {"search domains",
       [](auto& f) { f.runner.failOn("networksetup -setsearchdomains Wi-Fi corp.test", "Error"); },
       fullTunnel("DNS = 10.64.0.1, corp.test\n"),
       "networksetup -setsearchdomains Wi-Fi corp.test: Error",
       {"networksetup -setsearchdomains Wi-Fi corp.test",
        "networksetup -setsearchdomains Wi-Fi corp.example",
        "pfctl -a com.apple/250.MORVANTISZivoruv.home -F all",
        "networksetup -setdnsservers Wi-Fi Empty", endpointDown},
       true},
      {"DNS lock",
       [](auto& f) {
         // The rule omits the rules path, which differs per test, and still matches the load
         // command listed for this row.
         f.runner.failOn("pfctl -a com.apple/250.MORVANTISZivoruv.home -f", "syntax error");
       },
       fullTunnel(),
       "pf: syntax error",
       {"pfctl -a com.apple/250.MORVANTISZivoruv.home -f DIR/home.pf",
        "pfctl -a com.apple/250.MORVANTISZivoruv.home -F all",
        "networksetup -setdnsservers Wi-Fi Empty", endpointDown},
       true},
  };
  // The fixture is set up once per TEST_F, so each row rebuilds it. The script is replaced before
  // SetUp because makeRegistry hands the current script to the fake engine.
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    script = std::make_shared<engineScript>();
    runner = fakeRunner{};
    SetUp();
    r.arrange(*this);
    // An earlier sealed copy of the name is deleted by a failed up.
    std::ofstream(dir + "/home.sealed") << "old";

    Error err = reg->upFromText("home", r.config);
    EXPECT_EQ(err.message(), r.error);
    // Only "DIR" is replaced, keeping the slash: "-f DIR/home.pf" becomes "-f " + dir +
    // "/home.pf".
    for (auto& c : r.commandsAfterFailure) {
      auto pos = c.find("DIR/");
      if (pos != std::string::npos) c.replace(pos, 3, dir);
    }
    // The calls from the failing command on.
    std::vector<std::string> after;
    if (!r.commandsAfterFailure.empty()) {
      // If the failing command never ran, first is end, after stays empty and the comparison below
      // fails with the full expectation shown.
      auto first = std::find(runner.calls.begin(), runner.calls.end(), r.commandsAfterFailure[0]);
      after.assign(first, runner.calls.end());
    } else {
      EXPECT_TRUE(runner.calls.empty());
    }
    EXPECT_EQ(after, r.commandsAfterFailure);
    bool closed = std::find(script->events.begin(), script->events.end(), "close utun7") !=
                  script->events.end();
    EXPECT_EQ(closed, r.deviceClosed);
    EXPECT_TRUE(reg->running().empty());
    // A failed up deletes the sealed copy and the pf rules file along with everything else.
    EXPECT_FALSE(fs::exists(dir + "/home.sealed"));
    EXPECT_FALSE(fs::exists(dir + "/home.pf"));
  }
}

TEST_F(registryFixture, UpOfARunningNameReplacesIt) {
  ASSERT_FALSE(reg->upFromText("home", fullTunnel()));
  runner.calls.clear();
  ASSERT_FALSE(reg->upFromText("home", fullTunnel("")));
  // The old tunnel went first: its lock, DNS and endpoint route undone, its device closed.
  std::vector<std::string> head(runner.calls.begin(), runner.calls.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{anchorCmd("-F all"), "pfctl -X 42",
                                            "networksetup -setdnsservers Wi-Fi Empty",
                                            "route -q -n delete -inet 198.51.100.7"}));
  // The new device comes up as utun8, after utun7 has been closed.
  EXPECT_EQ(script->events,
            (std::vector<std::string>{"create 1420", "device home", "up utun7", "close utun7",
                                      "create 1420", "device home", "up utun8"}));
  EXPECT_EQ(reg->running(), (std::vector<std::string>{"home"}));
}

TEST_F(registryFixture, SearchDomainsWithoutServersChangeNoDNSAtAll) {
  // "corp.test" is a name rather than an address, so the tunnel has a search domain but no server.
  // In that case no DNS, search or pf command runs and nothing is saved. MTU 1380 reaches device
  // creation.
  ASSERT_FALSE(reg->upFromText("home", fullTunnel("DNS = corp.test\nMTU = 1380\n")));
  for (const auto& c : runner.calls) {
    EXPECT_EQ(c.find("networksetup"), std::string::npos) << c;
    EXPECT_EQ(c.find("pfctl"), std::string::npos) << c;
  }
  EXPECT_EQ(script->events.front(), "create 1380");
  EXPECT_FALSE(fs::exists(dir + "/home.dns"));
  EXPECT_FALSE(fs::exists(dir + "/home.search"));
}

TEST_F(registryFixture, StatsSumsPeersAndGivesMilliseconds) {
  EXPECT_EQ(reg->stats("home").err.message(), "tunnel is not up");
  ASSERT_FALSE(reg->upFromText("home", fullTunnel("")));
  // Two peers: the second has a handshake of 0, meaning none, so the latest handshake comes from
  // the first.
  script->status = "public_key=" + PUBHEX +
                   "\nrx_bytes=100\ntx_bytes=7\nlast_handshake_time_sec=1700000000\n"
                   "public_key=" +
                   std::string(64, 'c') + "\nrx_bytes=200\ntx_bytes=3\nlast_handshake_time_sec=0\n";
  auto s = reg->stats("home");
  ASSERT_FALSE(s.err);
  // Totals over peers: rx 100 + 200 = 300, tx 7 + 3 = 10; the handshake 1700000000 s becomes
  // 1'700'000'000'000 ms.
  EXPECT_EQ(s.value.rx, 300u);
  EXPECT_EQ(s.value.tx, 10u);
  EXPECT_EQ(s.value.handshake, 1'700'000'000'000);
}

TEST_F(registryFixture, DownOfANameThatNeverRanClearsWhatAnEarlierRunLeft) {
  // A previous run's files with empty JSON objects; there are no saved services to write back, so
  // no networksetup call is expected.
  for (const char* suffix : {".sealed", ".dns", ".search"})
    std::ofstream(dir + "/home" + suffix) << "{}";
  std::ofstream(dir + "/home.pftoken") << "77";
  // Only pf is cleaned up: the anchor is flushed and token 77, read from the file, is released.
  EXPECT_FALSE(reg->down("home"));
  EXPECT_EQ(runner.calls, (std::vector<std::string>{anchorCmd("-F all"), "pfctl -X 77"}));
  for (const char* suffix : {".sealed", ".dns", ".search", ".pftoken"}) {
    EXPECT_FALSE(fs::exists(dir + "/home" + suffix)) << suffix;
  }
}

TEST_F(registryFixture, RestoreReusesSavedSettingsAndDownWritesThemBack) {
  ASSERT_FALSE(reg->upFromText("home", fullTunnel("DNS = 10.64.0.1, corp.test\n")));
  // The daemon dies without tearing down; the saved lists are from before the first up.
  reg->up.clear();
  std::ofstream(dir + "/home.dns", std::ios::trunc)
      << R"({"Ethernet":["192.168.1.53"],"Wi-Fi":["Empty"]})";
  std::ofstream(dir + "/home.search", std::ios::trunc) << R"({"Wi-Fi":["corp.example"]})";

  runner.calls.clear();
  // A second registry over the same directory restores from the sealed copy and saved files.
  auto restarted = makeRegistry();
  restarted->restoreAll();
  EXPECT_EQ(restarted->running(), (std::vector<std::string>{"home"}));
  // Restore reuses the saved lists instead of reading current settings, which would now be the
  // tunnel's own servers.
  for (const auto& c : runner.calls) {
    EXPECT_EQ(c.find("-getdnsservers"), std::string::npos) << c;
    EXPECT_EQ(c.find("-listallnetworkservices"), std::string::npos) << c;
  }
  auto has = [&](const std::string& c) {
    return std::find(runner.calls.begin(), runner.calls.end(), c) != runner.calls.end();
  };
  // The tunnel's server goes onto every saved service, including Ethernet, which exists only in
  // the file.
  EXPECT_TRUE(has("networksetup -setdnsservers Ethernet 10.64.0.1"));
  EXPECT_TRUE(has("networksetup -setdnsservers Wi-Fi 10.64.0.1"));
  EXPECT_TRUE(has("networksetup -setsearchdomains Wi-Fi corp.test"));
  // The pf reference of the previous run is released before the rules load again.
  EXPECT_EQ(runner.calls[0], anchorCmd("-F all"));
  EXPECT_EQ(runner.calls[1], "pfctl -X 42");
  // The settings from before the first up go back before start, so the endpoint's name
  // resolves through the physical network's servers again.
  EXPECT_EQ(runner.calls[2], "networksetup -setsearchdomains Wi-Fi corp.example");
  EXPECT_EQ(runner.calls[3], "networksetup -setdnsservers Ethernet 192.168.1.53");
  EXPECT_EQ(runner.calls[4], "networksetup -setdnsservers Wi-Fi Empty");

  runner.calls.clear();
  // Down writes back the lists from before the first up, not anything read during restore.
  restarted->down("home");
  EXPECT_TRUE(has("networksetup -setdnsservers Ethernet 192.168.1.53"));
  EXPECT_TRUE(has("networksetup -setdnsservers Wi-Fi Empty"));
  EXPECT_TRUE(has("networksetup -setsearchdomains Wi-Fi corp.example"));
}

TEST_F(registryFixture, RestoreLogsATextThatNoLongerParsesAndBringsTheOthersUp) {
  ASSERT_FALSE(reg->upFromText("good", fullTunnel("")));
  // storeBoot returns an empty string on success. This config has no [Peer], so it is stored but
  // fails to parse on restore.
  EXPECT_EQ(
      reg->storeBoot("broken", "[Interface]\nPrivateKey = " + PRIV + "\nAddress = 10.0.0.1\n"), "");
  reg->up.clear();

  auto restarted = makeRegistry();
  restarted->restoreAll();
  EXPECT_EQ(restarted->running(), (std::vector<std::string>{"good"}));
  // The parse error is logged with a "restore NAME: " prefix, and the other tunnel still comes up.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "restore broken: config: at least one [Peer]"),
            logs.end());
  // A failed restore keeps the sealed copy.
  EXPECT_TRUE(fs::exists(dir + "/broken.sealed"));
}

TEST_F(registryFixture, StopAllTearsDownButKeepsSealedCopies) {
  ASSERT_FALSE(reg->upFromText("home", fullTunnel()));
  ASSERT_FALSE(reg->upFromText("work", fullTunnel("")));
  reg->stopAll();
  EXPECT_TRUE(reg->running().empty());
  // stopAll keeps the sealed copies and saved DNS lists for the next restore, but removes the pf
  // token because it was released.
  EXPECT_TRUE(fs::exists(dir + "/home.sealed"));
  EXPECT_TRUE(fs::exists(dir + "/work.sealed"));
  EXPECT_TRUE(fs::exists(dir + "/home.dns"));
  EXPECT_FALSE(fs::exists(dir + "/home.pftoken"));
}

TEST_F(registryFixture, InvalidNameAndBadConfigurationChangeNothing) {
  // A 16-character name is refused, and so are hook commands; neither case reaches the runner or
  // the engine.
  EXPECT_EQ(reg->upFromText("sixteen-chars-xx", fullTunnel()).message(), "invalid tunnel name");
  EXPECT_EQ(reg->upFromText("home", fullTunnel() + "PostUp = rm -rf /\n").message(),
            "config: commands (PreUp/PostUp/PreDown/PostDown) are not allowed");
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(script->events.empty());
}

TEST(NamedPeers, OnlyHostNamesWithValidKeysAndPorts) {
  config conf;
  auto add = [&](std::string key, std::string endpoint) {
    peer p;
    p.PublicKey = std::move(key);
    p.Endpoint = std::move(endpoint);
    conf.Peers.push_back(std::move(p));
  };
  // Several peers share PUB, so the result maps, keyed by hex key, hold one entry for it: the
  // trailing dot is dropped ("vpn.example") and the port kept.
  add(PUB, "vpn.example.:51820");
  // Address literals, IPv4 and bracketed IPv6, are not names and are left out.
  add(PUB, "198.51.100.7:51820");
  add(PUB, "[2001:db8::1]:51820");
  add("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI", "bad-key.example:51820");  // no final "="
  add("AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=", "mapped.example:4500");
  // A non-numeric port excludes the peer.
  add("BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=", "port.example:http");
  resolvedMap resolved = {{"vpn.example.:51820", "203.0.113.9:51820"},
                          {"mapped.example:4500", "[::ffff:192.0.2.7]:4500"}};

  namedPeersResult out = namedPeers(conf, resolved);
  std::string mappedKey = repeated("03");
  // Two names survive: vpn.example and mapped.example. The bad key and the "http" port are
  // dropped.
  EXPECT_EQ(out.named.size(), 2u);
  EXPECT_EQ(out.named[PUBHEX], (namedPeer{"vpn.example", 51820}));
  EXPECT_EQ(out.current[PUBHEX].str(), "203.0.113.9");
  // The resolved IPv4-mapped IPv6 address is stored as plain IPv4.
  EXPECT_EQ(out.current[mappedKey].str(), "192.0.2.7");
}

TEST(HexKey, DecodesOnlyExactly32Bytes) {
  EXPECT_EQ(hexKey(PUB), PUBHEX);
  // Base64 without the final padding is refused, as is any text that does not decode to exactly 32
  // bytes; both give "".
  EXPECT_EQ(hexKey("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI"), "");
  EXPECT_EQ(hexKey("AgIC"), "");
}

}  // namespace
}  // namespace ordaline
