// The configuration protocol: parsing tables, and set/get on a device, where a
// refused text must change nothing.
#include "wg/ipc.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "wg/ipcsocket.h"

namespace ordaline::wg::testing {
namespace {

// Both constants are 64 hexadecimal digits, the length every key value must have, so they parse as
// keys. They belong to no generated key pair, so they serve as peer keys in the parse-only tests
// and as a preshared key on the device.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

// Each case is parsed on its own. Both the code and the exact message must match. EINVAL is for a
// known key with a value it cannot take. EPROTO is for a key that is not allowed where it stands,
// or an unsupported protocol version. Once a public_key line opens a peer section, interface keys
// such as listen_port are unknown there, and peer keys such as endpoint are unknown before any
// peer.
TEST(IpcParse, RefusalsNameTheProblem) {
  struct {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {"private_key=xyz\n", EINVAL, "invalid private_key: not 64 hexadecimal digits"},
      {"private_key=" + std::string(63, 'a') + "\n", EINVAL,
       "invalid private_key: not 64 hexadecimal digits"},
      {"listen_port=65536\n", EINVAL, "invalid listen_port \"65536\""},
      {"listen_port=-1\n", EINVAL, "invalid listen_port \"-1\""},
      {"fwmark=0x10\n", EINVAL, "invalid fwmark \"0x10\""},
      {"replace_peers=yes\n", EINVAL, "invalid replace_peers \"yes\""},
      {"colour=blue\n", EPROTO, "unknown key \"colour\""},
      {"endpoint=1.2.3.4:5\n", EPROTO, "unknown key \"endpoint\""},  // before any peer
      {"no equals sign\n", EPROTO, "line without \"=\": \"no equals sign\""},
      {"public_key=" + kKeyA + "\nendpoint=1.2.3.4\n", EINVAL, "invalid endpoint \"1.2.3.4\""},
      {"public_key=" + kKeyA + "\nendpoint=vpn.example:51820\n", EINVAL,
       "invalid endpoint \"vpn.example:51820\""},
      {"public_key=" + kKeyA + "\nendpoint=::1:51820\n", EINVAL, "invalid endpoint \"::1:51820\""},
      {"public_key=" + kKeyA + "\nendpoint=1.2.3.4:65536\n", EINVAL,
       "invalid endpoint \"1.2.3.4:65536\""},
      {"public_key=" + kKeyA + "\nallowed_ip=10.0.0.0/33\n", EINVAL,
       "invalid allowed_ip \"10.0.0.0/33\""},
      {"public_key=" + kKeyA + "\nallowed_ip=10.0.0.1\n", EINVAL,
       "invalid allowed_ip \"10.0.0.1\""},
      {"public_key=" + kKeyA + "\npersistent_keepalive_interval=65536\n", EINVAL,
       "invalid persistent_keepalive_interval \"65536\""},
      {"public_key=" + kKeyA + "\nprotocol_version=2\n", EPROTO,
       "unsupported protocol_version \"2\""},
      {"public_key=" + kKeyA + "\nremove=1\n", EINVAL, "invalid remove \"1\""},
      {"public_key=" + kKeyA + "\nlisten_port=1\n", EPROTO, "unknown key \"listen_port\""},
      {"public_key=nothex\n", EINVAL, "invalid public_key: not 64 hexadecimal digits"},
  };
  // Each case's text is streamed into the failure output, so a mismatch shows which row failed.
  for (const auto& c : cases) {
    // A fresh config for every case keeps a partial parse of one row from affecting the next.
    ipcConfig out;
    ipcError e = parseIpcSet(c.text, out);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
  }
}

// The second public_key line opens a second peer, so the keys in between belong to the first peer
// and remove=true belongs to the second. The last line has no "=", which would otherwise be
// refused, so the parse succeeding shows that reading stops at the blank line.
TEST(IpcParse, EveryKeyIsRead) {
  ipcConfig c;
  ipcError e = parseIpcSet("private_key=" + kKeyA +
                               "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n"
                               "public_key=" +
                               kKeyB + "\nupdate_only=true\npreshared_key=" + kKeyA +
                               "\nendpoint=[fd00::1]:443\npersistent_keepalive_interval=25\n"
                               "replace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\n"
                               "protocol_version=1\npublic_key=" +
                               kKeyA + "\nremove=true\n\nignored after the blank line",
                           c);
  // An ipcError is truthy only on failure, and its message is printed if it is.
  ASSERT_FALSE(e) << e.message;
  EXPECT_EQ(c.listenPort, 51820);
  EXPECT_EQ(c.fwmark, 7u);
  EXPECT_TRUE(c.replacePeers);
  ASSERT_EQ(c.peers.size(), 2u);
  EXPECT_TRUE(c.peers[0].updateOnly);
  EXPECT_TRUE(c.peers[0].replaceAllowedIPs);
  // The bracketed IPv6 endpoint must come back in the same bracketed form.
  EXPECT_EQ(c.peers[0].ep->str(), "[fd00::1]:443");
  EXPECT_EQ(c.peers[0].keepaliveSeconds, 25);
  ASSERT_EQ(c.peers[0].allowedIPs.size(), 2u);
  // Allowed IPs keep the order in which they were given, so the second one is ::/0.
  EXPECT_EQ(formatIpRange(c.peers[0].allowedIPs[1]), "::/0");
  EXPECT_TRUE(c.peers[1].remove);
}

// A fake node on a fake network, with ipcGet and ipcSet wrapped as strings. set returns "" on
// success and the error message otherwise, so an ASSERT_EQ against "" prints the reason when it
// fails.
class IpcDevice : public ::testing::Test {
 protected:
  std::string get() {
    auto g = node.dev->ipcGet();
    // A failed get is recorded, but its text is still returned so the comparison that follows
    // still runs.
    EXPECT_FALSE(g.err);
    return std::string(g.value.view());
  }
  std::string set(const std::string& text) {
    ipcError e = node.dev->ipcSet(text);
    return e ? e.message : "";
  }
  // net must be declared before node, because members are initialized in declaration order and
  // node is built with a reference to net.
  fakeNet net;
  fakeNode node{net, std::make_shared<fakeClock>(), "10.0.0.1", "utunA"};
  // Two fresh key pairs that the tests use as peers of the device.
  keyPair p1 = newKeyPair(), p2 = newKeyPair();
};

// The output is compared as one exact string. Interface keys come first. Each peer then lists
// public_key, preshared_key, protocol_version=1, endpoint, then zero handshake times and byte
// counters (no handshake has run), the keepalive, and the allowed IPs in the order they were set.
TEST_F(IpcDevice, GetListsEverythingInOrder) {
  ASSERT_EQ(set("private_key=" + node.keys.privHex() +
                "\nlisten_port=51820\nfwmark=9\n"
                "public_key=" +
                p1.pubHex() + "\npreshared_key=" + kKeyB +
                "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n"
                "allowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n"),
            "");
  EXPECT_EQ(get(),
            "private_key=" + node.keys.privHex() +
                "\nlisten_port=51820\nfwmark=9\n"
                "public_key=" +
                p1.pubHex() + "\npreshared_key=" + kKeyB +
                "\nprotocol_version=1\nendpoint=192.0.2.1:51820\n"
                "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                "persistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n");
}

// A baseline is set once, and each refused text must leave get output identical to it. Every text
// reaches its bad line only after lines that would change state: replace_peers, remove, or a new
// private_key. So nothing may be applied until the whole text has been accepted.
TEST_F(IpcDevice, RefusedTextChangesNothing) {
  ASSERT_EQ(set("private_key=" + node.keys.privHex() +
                "\nlisten_port=51820\n"
                "public_key=" +
                p1.pubHex() + "\nallowed_ip=10.1.0.0/16\n"),
            "");
  std::string before = get();
  // The texts fail on their last line: an unknown key, an endpoint with no port, and
  // protocol_version=3.
  const std::string refused[] = {
      "replace_peers=true\npublic_key=" + p2.pubHex() + "\nallowed_ip=10.2.0.0/16\nbogus=1\n",
      "listen_port=1000\npublic_key=" + p1.pubHex() + "\nremove=true\nendpoint=nowhere\n",
      "private_key=" + kKeyA + "\npublic_key=" + p1.pubHex() + "\nprotocol_version=3\n",
  };
  for (const auto& text : refused) {
    EXPECT_NE(set(text), "") << text;
    EXPECT_EQ(get(), before) << text;
  }
}

TEST_F(IpcDevice, PeerKeysTable) {
  // Counts the peers by counting "public_key=" in the get output. The interface's own line is
  // "private_key=", so it is never counted. Searching again from at + 1 moves past each match.
  auto peerCount = [&] {
    std::string g = get();
    size_t n = 0;
    for (size_t at = g.find("public_key="); at != std::string::npos;
         at = g.find("public_key=", at + 1))
      n++;
    return n;
  };
  std::string k1 = "public_key=" + p1.pubHex() + "\n", k2 = "public_key=" + p2.pubHex() + "\n";
  ASSERT_EQ(set(k1 + "allowed_ip=10.1.0.0/16\n" + k2 + "allowed_ip=10.2.0.0/16\n"), "");
  EXPECT_EQ(peerCount(), 2u);
  // update_only does not create a peer, but changes one that exists.
  keyPair p3 = newKeyPair();
  // update_only names a peer that does not exist, and the set still succeeds without creating it.
  ASSERT_EQ(set("public_key=" + p3.pubHex() + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n"), "");
  EXPECT_EQ(peerCount(), 2u);
  // On an existing peer, update_only still applies the new endpoint.
  ASSERT_EQ(set(k1 + "update_only=true\nendpoint=[fd00::9]:5\n"), "");
  EXPECT_NE(get().find("endpoint=[fd00::9]:5\n"), std::string::npos);
  // An allowed IP moves to the peer that names it last; replace_allowed_ips clears.
  ASSERT_EQ(set(k2 + "allowed_ip=10.1.0.0/16\n"), "");
  std::string g = get();
  EXPECT_LT(g.find("public_key=" + p2.pubHex()), g.find("allowed_ip=10.1.0.0/16"));
  ASSERT_EQ(set(k2 + "replace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n"), "");
  g = get();
  EXPECT_EQ(g.find("allowed_ip=10.1.0.0/16"), std::string::npos);
  EXPECT_EQ(g.find("allowed_ip=10.2.0.0/16"), std::string::npos);
  EXPECT_NE(g.find("allowed_ip=10.9.0.0/16"), std::string::npos);
  // remove, then replace_peers.
  ASSERT_EQ(set(k1 + "remove=true\n"), "");
  EXPECT_EQ(peerCount(), 1u);
  // replace_peers removes every peer, and k1 then adds p1 back. The single peer left must
  // therefore be p1, and p2 is gone.
  ASSERT_EQ(set("replace_peers=true\n" + k1), "");
  EXPECT_EQ(peerCount(), 1u);
  EXPECT_NE(get().find(p1.pubHex()), std::string::npos);
  // A peer with our own public key is never made.
  ASSERT_EQ(set("private_key=" + node.keys.privHex() + "\npublic_key=" + node.keys.pubHex() + "\n"),
            "");
  // Naming the device's own public key as a peer is accepted as a text, but no peer is added.
  EXPECT_EQ(peerCount(), 1u);
}

TEST_F(IpcDevice, ListenPortChangeWhileUpRebindsOrRefuses) {
  ASSERT_EQ(set("private_key=" + node.keys.privHex() + "\nlisten_port=51820\n"), "");
  // up() returns a falsy value on success, as ipcError does.
  ASSERT_FALSE(node.dev->up());
  EXPECT_EQ(node.bind->port(), 51820);
  // Changing the port while the device is up moves the live bind to the new port.
  ASSERT_EQ(set("listen_port=51830\n"), "");
  EXPECT_EQ(node.bind->port(), 51830);
  EXPECT_NE(get().find("listen_port=51830\n"), std::string::npos);
  // A port another socket holds is refused, and the rest of the text is not applied.
  fakeBind other(net, "10.0.0.1");
  // Another fake socket on the same address takes 51840 first.
  ASSERT_FALSE(other.open(51840));
  // The port clash is reported as EADDRINUSE. The bind stays on 51830, and the public_key line
  // after it adds no peer.
  ipcError e = node.dev->ipcSet("listen_port=51840\npublic_key=" + p1.pubHex() + "\n");
  EXPECT_EQ(e.code, EADDRINUSE);
  EXPECT_EQ(node.bind->port(), 51830);
  EXPECT_EQ(get().find("public_key="), std::string::npos);
}

TEST_F(IpcDevice, ZeroPrivateKeyClearsItAndRandomPortIsReported) {
  ASSERT_EQ(set("private_key=" + node.keys.privHex() + "\n"), "");
  // No listen_port was set, so up() binds whatever port the bind chooses. get must report that
  // actual, nonzero port.
  ASSERT_FALSE(node.dev->up());
  EXPECT_NE(get().find("listen_port=" + std::to_string(node.bind->port()) + "\n"),
            std::string::npos);
  EXPECT_NE(node.bind->port(), 0);
  ASSERT_EQ(set("private_key=" + std::string(64, '0') + "\n"), "");
  // After the key of zero digits, get prints no private_key line at all.
  EXPECT_EQ(get().find("private_key="), std::string::npos);
}

// A request names its operation on the first line and ends with a blank line. Every reply ends
// with an errno line and a blank line, so only that tail is compared. The cases run in order on
// one device, so the get case sees the port set by the first case. An unknown set key and an
// unknown operation give the same number.
TEST_F(IpcDevice, SocketRepliesEndWithErrno) {
  struct {
    std::string request;
    std::string replyEnd;
  } cases[] = {
      {"set=1\nprivate_key=" + node.keys.privHex() + "\nlisten_port=51820\n\n", "errno=0\n\n"},
      {"get=1\n\n", "listen_port=51820\nerrno=0\n\n"},
      {"set=1\nlisten_port=x\n\n", "errno=22\n\n"},
      {"set=1\nwhat=1\n\n", "errno=71\n\n"},
      {"delete=1\n\n", "errno=71\n\n"},
  };
  for (const auto& c : cases) {
    std::string reply(answerIpcRequest(*node.dev, c.request).view());
    // Without this check, a reply shorter than the expected tail would make the unsigned
    // subtraction wrap, and substr would throw.
    ASSERT_GE(reply.size(), c.replyEnd.size()) << c.request;
    EXPECT_EQ(reply.substr(reply.size() - c.replyEnd.size()), c.replyEnd) << c.request;
  }
  node.dev->close();
  // Once the device is closed, a get returns only the errno line, with no body.
  EXPECT_EQ(std::string(answerIpcRequest(*node.dev, "get=1\n\n").view()), "errno=19\n\n");
}

}  // namespace
}  // namespace ordaline::wg::testing
