/*
 * Tests the step from a parsed config to uapi text and the reading of status text back. keyHex
 * turns base64 keys into lowercase hex. uapi writes the interface lines and then each peer's lines
 * in config order, resolving endpoints through an injected endpointResolver. resolveEndpointWith
 * and resolveEndpoint turn an endpoint into a numeric host:port. parseIpcGet sums counters from
 * status text. The doubles tableResolver and fakeLookup record every call, so tests can check
 * which names were looked up and in what order.
 */
#include "config/uapi.h"

#include <gtest/gtest.h>

#include <map>

namespace ordaline {
namespace {

const std::string kKeyA = "AhRySSx/Yr6ehkn359Tg5HHCdY5RpWfpo1YIr/IYUf4=";
const std::string kKeyB = "gZJKJxHhPu9IVCQjpyA2vouINI0FC1Wnn7eZHONQfJk=";
const std::string kKeyC = "Vsn/u2cMWEsWXKrwfu0F9AAmC0dtbxfWnaE4dIxT+94=";
// The hex forms that the KeyHex test expects keyHex to produce for kKeyA, kKeyB and kKeyC.
const std::string kHexA = "021472492c7f62be9e8649f7e7d4e0e471c2758e51a567e9a35608aff21851fe";
const std::string kHexB = "81924a2711e13eef48542423a72036be8b88348d050b55a79fb7991ce3507c99";
const std::string kHexC = "56c9ffbb670c584b165caaf07eed05f400260b476d6f17d69da138748c53fbde";

// EXPECT rather than ASSERT: a refused text is reported, and the test goes on with the record
// returned, which is empty on error.
config parsed(const std::string& text) {
  auto r = parseConfig(text);
  EXPECT_FALSE(r.err) << r.err.message();
  return std::move(r.value);
}

// A resolver over a fixed table that records its calls; unknown endpoints fail.
struct tableResolver {
  std::map<std::string, std::string> table;
  std::vector<std::string> calls;

  endpointResolver fn() {
    // The lambda captures this, so the tableResolver must outlive every use of the returned
    // function. calls is appended to before the lookup, so failed lookups are recorded too.
    return [this](const std::string& ep) -> Result<std::string> {
      calls.push_back(ep);
      auto it = table.find(ep);
      if (it == table.end()) return Result<std::string>::fail("cannot resolve");
      // A value paired with an empty Error is a success.
      return {it->second, {}};
    };
  }
};

TEST(KeyHexTest, LowercaseHexOfTheKey) {
  EXPECT_EQ(keyHex(kKeyA), kHexA);
  EXPECT_EQ(keyHex(kKeyB), kHexB);
  // In base64, 'A' carries six zero bits and '/' six one bits, so these two rows pin the lowest
  // and highest hex digit across all 64 positions.
  EXPECT_EQ(keyHex(std::string(43, 'A') + "="), std::string(64, '0'));
  EXPECT_EQ(keyHex(std::string(42, '/') + "8="), std::string(64, 'f'));
}

TEST(UapiTest, MinimalTunnel) {
  config c = parsed("[Interface]\nPrivateKey=" + kKeyA + "\nAddress=10.0.0.2\nListenPort=0\n[Peer]\nPublicKey=" + kKeyB +
                    "\nPersistentKeepalive=0\n");
  tableResolver res;
  auto r = uapi(c, res.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  // A zero listen port and zero keepalive produce no lines. replace_peers comes before the first
  // peer. replace_allowed_ips is written even for a peer with no allowed IPs.
  EXPECT_EQ(r.value.view(), "private_key=" + kHexA + "\nreplace_peers=true\npublic_key=" + kHexB +
                                "\nreplace_allowed_ips=true\n");
  EXPECT_TRUE(res.calls.empty());  // no endpoint, no lookup
}

TEST(UapiTest, FullTunnelInPeerOrder) {
  config c = parsed("[Interface]\nPrivateKey=" + kKeyA + "\nAddress=10.0.0.2/24\nListenPort=51820\n"
                    "[Peer]\nPublicKey=" + kKeyB + "\nPresharedKey=" + kKeyC + "\nEndpoint=vpn.example.com:51820\n"
                    "PersistentKeepalive=25\nAllowedIPs=0.0.0.0/0, ::/0, 10.9.8.7/16\n"
                    "[Peer]\nPublicKey=" + kKeyC + "\nEndpoint=[2001:DB8::1]:port\nPersistentKeepalive=-3\n");
  tableResolver res;
  res.table = {{"vpn.example.com:51820", "203.0.113.5:51820"}, {"[2001:DB8::1]:port", "[2001:db8::1]:port"}};
  auto r = uapi(c, res.fn());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.view(),
            "private_key=" + kHexA + "\n"
            "listen_port=51820\n"
            "replace_peers=true\n"
            "public_key=" + kHexB + "\n"
            "preshared_key=" + kHexC + "\n"
            "endpoint=203.0.113.5:51820\n"
            "persistent_keepalive_interval=25\n"
            "replace_allowed_ips=true\n"
            "allowed_ip=0.0.0.0/0\n"
            "allowed_ip=::/0\n"
            "allowed_ip=10.9.0.0/16\n"
            "public_key=" + kHexC + "\n"
            "endpoint=[2001:db8::1]:port\n"
            "replace_allowed_ips=true\n");
  EXPECT_EQ(res.calls, (std::vector<std::string>{"vpn.example.com:51820", "[2001:DB8::1]:port"}));
}

TEST(UapiTest, NegativeListenPortGivesNoLine) {
  config c = parsed("[Interface]\nPrivateKey=" + kKeyA + "\nAddress=10.0.0.2\nListenPort=-1\n[Peer]\nPublicKey=" + kKeyB);
  auto r = uapi(c, tableResolver().fn());
  ASSERT_FALSE(r.err);
  // Like zero, a negative listen port leaves the kernel's choice in place by writing nothing.
  EXPECT_EQ(r.value.view().find("listen_port"), std::string_view::npos);
}

TEST(UapiTest, OneUnresolvedPeerFailsTheWholeText) {
  config c = parsed("[Interface]\nPrivateKey=" + kKeyA + "\nAddress=10.0.0.2\n"
                    "[Peer]\nPublicKey=" + kKeyB + "\nEndpoint=good.example:1\n"
                    "[Peer]\nPublicKey=" + kKeyC + "\nEndpoint=bad.example:51820\n"
                    "[Peer]\nPublicKey=" + kKeyB + "\nEndpoint=never.example:3\n");
  tableResolver res;
  res.table = {{"good.example:1", "192.0.2.1:1"}, {"never.example:3", "192.0.2.3:3"}};
  auto r = uapi(c, res.fn());
  // One failing peer makes the whole result an error with empty text. The message is the
  // resolver's reason prefixed with "endpoint <as written>: ".
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "endpoint bad.example:51820: cannot resolve");
  EXPECT_TRUE(r.value.empty());
  // The lookup stops at the first failure.
  EXPECT_EQ(res.calls, (std::vector<std::string>{"good.example:1", "bad.example:51820"}));
}

TEST(UapiTest, ResolverMessagePassedThrough) {
  config c = parsed("[Interface]\nPrivateKey=" + kKeyA + "\nAddress=10.0.0.2\n[Peer]\nPublicKey=" + kKeyB +
                    "\nEndpoint=h:1\n");
  // The resolver's own message is kept whole after the prefix, even when it has a prefix of its
  // own.
  auto r = uapi(c, [](const std::string&) { return Result<std::string>::fail("address h: odd"); });
  EXPECT_EQ(r.err.message(), "endpoint h:1: address h: odd");
}

// A lookup over a fixed table of names; it records whether it was asked.
struct fakeLookup {
  std::map<std::string, std::vector<const char*>> names;
  std::vector<std::string> asked;

  hostLookup fn() {
    return [this](const std::string& host) -> Result<std::vector<IPAddr>> {
      asked.push_back(host);
      auto it = names.find(host);
      if (it == names.end()) return Result<std::vector<IPAddr>>::fail("no such host");
      std::vector<IPAddr> out;
      // The dereference assumes every table entry is a valid literal.
      for (const char* a : it->second) out.push_back(*IPAddr::parse(a));
      return {out, {}};
    };
  }
};

TEST(ResolveEndpointTest, LiteralsAndNames) {
  fakeLookup lookup;
  lookup.names = {
      {"v6first.example", {"2001:db8::1", "2001:db8::2", "192.0.2.7", "192.0.2.8"}},
      {"v6only.example", {"2001:db8::a", "2001:db8::b"}},
      {"mapped.example", {"2001:db8::1", "::ffff:198.51.100.4", "192.0.2.9"}},
      {"v4.example", {"192.0.2.10"}},
      {"empty.example", {}},
  };
  struct Case {
    const char* in;
    const char* out;  // result, or the message
    bool ok;
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"[192.0.2.1]:51820", "192.0.2.1:51820", true},
      {"[2001:DB8:0:0::1]:51820", "[2001:db8::1]:51820", true},
      {"[fe80::1%en0]:51820", "[fe80::1%en0]:51820", true},
      {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1", true},
      {"v6first.example:51820", "192.0.2.7:51820", true},
      {"v6only.example:51820", "[2001:db8::a]:51820", true},
      {"mapped.example:7", "198.51.100.4:7", true},
      {"v4.example:wg", "192.0.2.10:wg", true},  // the port is copied as written
      {"v4.example:", "192.0.2.10:", true},
      {"empty.example:1", "cannot resolve", false},
      {"missing.example:1", "cannot resolve", false},
      {"v4.example", "address v4.example: missing port in address", false},
      {"2001:db8::1:51820", "address 2001:db8::1:51820: too many colons in address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = resolveEndpointWith(c.in, lookup.fn());
    if (c.ok) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, c.out);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), c.out);
    }
  }
  // Literals never reach the lookup; malformed endpoints neither.
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"v6first.example", "v6only.example", "mapped.example",
                                                    "v4.example", "v4.example", "empty.example", "missing.example"}));
}

TEST(ResolveEndpointTest, SystemResolver) {
  auto lit = resolveEndpoint("[2001:db8::0001]:51820");
  ASSERT_FALSE(lit.err);
  EXPECT_EQ(lit.value, "[2001:db8::1]:51820");
  // "localhost" comes from the hosts file; its IPv4 address is preferred.
  auto local = resolveEndpoint("localhost:53");
  ASSERT_FALSE(local.err) << local.err.message();
  EXPECT_EQ(local.value, "127.0.0.1:53");
  // The explicit length keeps the NUL and the text after it. The name is then refused, not
  // resolved as the part before the NUL.
  auto nul = resolveEndpoint(std::string("localhost\0.evil:53", 18));
  ASSERT_TRUE(nul.err);
  EXPECT_EQ(nul.err.message(), "cannot resolve");
}

// rx and tx are summed over every matching line, whichever peer it belongs to, and the handshake
// keeps the largest value seen. Keys and values are matched without trimming. Anything that is not
// a plain non-negative number counts as 0, including empty, negative, overflowing, "\r"-ended or
// "1=2" values. In the trimming row only "rx_bytes=8" is valid, which gives rx = 8. A last line
// without a newline is still read.
TEST(ParseIpcGetTest, SumsBytesAndKeepsNewestHandshake) {
  struct Case {
    const char* name;
    std::string status;
    uint64_t rx, tx;
    int64_t handshake;
  } cases[] = {
      {"two peers",
       "private_key=00\nlisten_port=51820\n"
       "public_key=aa\nrx_bytes=100\ntx_bytes=7\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=9\n"
       "public_key=bb\nrx_bytes=200\ntx_bytes=3\nlast_handshake_time_sec=0\n"
       "errno=0\n\n",
       300, 10, 1700000000},
      {"newer handshake later",
       "public_key=aa\nlast_handshake_time_sec=5\npublic_key=bb\nlast_handshake_time_sec=9\npublic_key=cc\n"
       "last_handshake_time_sec=7\n",
       0, 0, 9},
      {"no peers", "private_key=00\nlisten_port=1\nerrno=0\n\n", 0, 0, 0},
      {"empty", "", 0, 0, 0},
      {"nothing trimmed, bad numbers count 0",
       "rx_bytes =5\n rx_bytes=6\nrx_bytes=7\r\nrx_bytes=abc\nrx_bytes=-1\nrx_bytes=8\ntx_bytes=\n"
       "tx_bytes=99999999999999999999\nlast_handshake_time_sec=-4\nlast_handshake_time_sec=x\n",
       8, 0, 0},
      {"value with =", "rx_bytes=1=2\ntx_bytes=4\n", 0, 4, 0},
      {"no final newline", "rx_bytes=1\ntx_bytes=2", 1, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipcTotals t = parseIpcGet(c.status);
    EXPECT_EQ(t.rx, c.rx);
    EXPECT_EQ(t.tx, c.tx);
    EXPECT_EQ(t.handshake, c.handshake);
  }
}

}  // namespace
}  // namespace ordaline
