// Two devices over in-memory TUN and UDP: handshake, data both ways, roaming,
// pre-shared keys, removal, and network input that must be dropped.
#include "wg/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_fakes.h"
#include "wg/noise.h"

namespace ordaline::wg::testing {
namespace {

uint32_t typeOf(const bytes& d) {
  return d.size() >= 4 ? loadLe32(d.data()) : 0;
}

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    configure(a, b, 51820, "10.0.0.2:51821", "192.168.4.2/32", "fd00::2/128");
    configure(b, a, 51821, "10.0.0.1:51820", "192.168.4.1/32", "fd00::1/128");
    ASSERT_FALSE(a.dev->up());
    ASSERT_FALSE(b.dev->up());
  }

  static void configure(fakeNode& self, fakeNode& other, int port, const std::string& ep,
                        const std::string& ip4, const std::string& ip6,
                        const std::string& extra = "") {
    std::string text =
        "private_key=" + self.keys.privHex() + "\nlisten_port=" + std::to_string(port) +
        "\npublic_key=" + other.keys.pubHex() + (ep.empty() ? "" : "\nendpoint=" + ep) +
        "\nallowed_ip=" + ip4 + "\nallowed_ip=" + ip6 + "\n" + extra;
    ipcError e = self.dev->ipcSet(text);
    ASSERT_FALSE(e) << e.message;
  }

  // Sends a packet into `from`'s TUN and settles the network.
  void send(fakeNode& from, const bytes& packet) {
    from.tun->toDevice.push_back(packet);
    settle({&a, &b});
  }

  size_t countOnWire(uint32_t type) {
    size_t n = 0;
    for (auto& d : net.wire) n += typeOf(d.data) == type;
    return n;
  }

  fakeNet net;
  std::shared_ptr<fakeClock> clock = std::make_shared<fakeClock>();
  fakeNode a{net, clock, "10.0.0.1", "utunA"};
  fakeNode b{net, clock, "10.0.0.2", "utunB"};
};

TEST_F(TwoDevices, HandshakeThenPacketsBothWays) {
  bytes ping = ipPacket("192.168.4.1", "192.168.4.2", 56);
  send(a, ping);
  ASSERT_EQ(b.tun->fromDevice.size(), 1u);
  EXPECT_EQ(b.tun->fromDevice[0], ping);  // padding stripped, bytes intact
  bytes pong = ipPacket("192.168.4.2", "192.168.4.1", 56);
  send(b, pong);
  ASSERT_EQ(a.tun->fromDevice.size(), 1u);
  EXPECT_EQ(a.tun->fromDevice[0], pong);
  EXPECT_EQ(countOnWire(1), 1u);  // one handshake carried both
  EXPECT_EQ(countOnWire(2), 1u);
  EXPECT_NE(getField(*a.dev, "last_handshake_time_sec"), "0");
  EXPECT_NE(getField(*b.dev, "last_handshake_time_sec"), "0");
  // What one side sent is what the other received.
  EXPECT_EQ(getField(*a.dev, "tx_bytes"), getField(*b.dev, "rx_bytes"));
  EXPECT_EQ(getField(*b.dev, "tx_bytes"), getField(*a.dev, "rx_bytes"));
}

// Both sides start a handshake at the same moment; the crossing initiations must
// not leave them without a session for longer than one retry.
TEST_F(TwoDevices, CrossingHandshakesSettle) {
  a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.2"));
  b.tun->toDevice.push_back(ipPacket("192.168.4.2", "192.168.4.1"));
  settle({&a, &b});
  for (int i = 0; i < 60 && (a.tun->fromDevice.empty() || b.tun->fromDevice.empty()); i++) {
    clock->advance(std::chrono::milliseconds(100));
    settle({&a, &b});
  }
  EXPECT_EQ(a.tun->fromDevice.size(), 1u);
  EXPECT_EQ(b.tun->fromDevice.size(), 1u);
  send(a, ipPacket("192.168.4.1", "192.168.4.2"));
  send(b, ipPacket("192.168.4.2", "192.168.4.1"));
  EXPECT_EQ(a.tun->fromDevice.size(), 2u);
  EXPECT_EQ(b.tun->fromDevice.size(), 2u);
}

TEST_F(TwoDevices, IPv6InsideTheTunnel) {
  bytes p = ipPacket("fd00::1", "fd00::2", 100);
  send(a, p);
  ASSERT_EQ(b.tun->fromDevice.size(), 1u);
  EXPECT_EQ(b.tun->fromDevice[0], p);
}

TEST_F(TwoDevices, PacketsWaitingForTheHandshakeAllArrive) {
  for (int i = 0; i < 5; i++)
    a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.2", 10 + i));
  settle({&a, &b});
  EXPECT_EQ(b.tun->fromDevice.size(), 5u);
}

TEST_F(TwoDevices, ResponderLearnsEndpointAndRoams) {
  // b starts without an endpoint for a: it learns it from a's initiation.
  fakeNode c{net, clock, "10.0.0.3", "utunC"};
  configure(c, a, 51822, "", "192.168.4.1/32", "fd00::1/128");
  configure(a, c, 51820, "10.0.0.3:51822", "192.168.4.3/32", "fd00::3/128", "");
  ASSERT_FALSE(c.dev->up());
  a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.3"));
  settle({&a, &c});
  ASSERT_EQ(c.tun->fromDevice.size(), 1u);
  EXPECT_EQ(getField(*c.dev, "endpoint"), "10.0.0.1:51820");
  // a moves; its next authenticated packet moves c's endpoint, and replies follow.
  a.bind->moveTo("10.0.0.9");
  a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.3"));
  settle({&a, &c});
  EXPECT_EQ(getField(*c.dev, "endpoint"), "10.0.0.9:51820");
  c.tun->toDevice.push_back(ipPacket("192.168.4.3", "192.168.4.1"));
  settle({&a, &c});
  EXPECT_EQ(a.tun->fromDevice.size(), 1u);
}

TEST_F(TwoDevices, MatchingPresharedKeyWorksAndWrongOneMakesNoSession) {
  std::string psk1(64, '1'), psk2(64, '2');
  ASSERT_FALSE(a.dev->ipcSet("public_key=" + b.keys.pubHex() + "\npreshared_key=" + psk1 + "\n"));
  ASSERT_FALSE(b.dev->ipcSet("public_key=" + a.keys.pubHex() + "\npreshared_key=" + psk1 + "\n"));
  send(a, ipPacket("192.168.4.1", "192.168.4.2"));
  EXPECT_EQ(b.tun->fromDevice.size(), 1u);

  fakeNode c{net, clock, "10.0.0.3", "utunC"};
  configure(c, a, 51822, "10.0.0.1:51820", "192.168.4.1/32", "fd00::1/128",
            "preshared_key=" + psk2 + "\n");
  configure(a, c, 51820, "10.0.0.3:51822", "192.168.4.3/32", "fd00::3/128",
            "preshared_key=" + psk1 + "\n");
  ASSERT_FALSE(c.dev->up());
  a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.3"));
  settle({&a, &c});
  EXPECT_TRUE(c.tun->fromDevice.empty());
  EXPECT_EQ(getField(*c.dev, "last_handshake_time_sec"), "0");
  EXPECT_GT(a.dev->drops().handshakeRefused, 0u);  // the response does not open
}

TEST_F(TwoDevices, RemovedPeerGetsNoMoreTraffic) {
  send(a, ipPacket("192.168.4.1", "192.168.4.2"));
  ASSERT_EQ(b.tun->fromDevice.size(), 1u);
  ASSERT_FALSE(a.dev->ipcSet("public_key=" + b.keys.pubHex() + "\nremove=true\n"));
  send(a, ipPacket("192.168.4.1", "192.168.4.2"));
  EXPECT_EQ(b.tun->fromDevice.size(), 1u);
  EXPECT_EQ(a.dev->drops().noRoute, 1u);
  send(b, ipPacket("192.168.4.2", "192.168.4.1"));
  EXPECT_TRUE(a.tun->fromDevice.empty());
  EXPECT_EQ(a.dev->drops().unknownIndex, 1u);
}

TEST_F(TwoDevices, InnerSourceOutsideAllowedIPsIsDropped) {
  send(a, ipPacket("192.168.99.1", "192.168.4.2"));
  EXPECT_TRUE(b.tun->fromDevice.empty());
  EXPECT_EQ(b.dev->drops().sourceRefused, 1u);
}

// Datagrams a network may bring: each is dropped and counted, and the session goes on.
TEST_F(TwoDevices, BadNetworkInputIsDroppedAndSessionSurvives) {
  send(a, ipPacket("192.168.4.1", "192.168.4.2"));
  ASSERT_EQ(b.tun->fromDevice.size(), 1u);
  bytes data, init;
  for (auto& d : net.wire) {
    if (typeOf(d.data) == 4 && d.data.size() > 32) data = d.data;
    if (typeOf(d.data) == 1) init = d.data;
  }
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(init.empty());
  bytes forged = data;
  forged[forged.size() - 1] ^= 1;
  bytes badMac = init;
  badMac[120] ^= 1;
  bytes unknownIndex = data;
  unknownIndex[4] ^= 0xff;
  bytes shortData(31, 0);
  shortData[0] = 4;
  bytes wrongReserved = data;
  wrongReserved[1] = 1;
  struct {
    const char* name;
    bytes datagram;
    uint64_t dropCounters::*counter;
  } cases[] = {
      {"short", bytes{4, 0, 0}, &dropCounters::malformed},
      {"data shorter than a tag", shortData, &dropCounters::malformed},
      {"unknown type", bytes(148, 9), &dropCounters::malformed},
      {"reserved bytes set", wrongReserved, &dropCounters::malformed},
      {"initiation of wrong size", bytes(init.begin(), init.end() - 1), &dropCounters::malformed},
      {"oversized", bytes(70000, 4), &dropCounters::malformed},
      {"wrong mac1", badMac, &dropCounters::badMac},
      {"replayed initiation", init, &dropCounters::handshakeRefused},
      {"replayed data", data, &dropCounters::replayed},
      {"forged data", forged, &dropCounters::forged},
      {"unknown receiver", unknownIndex, &dropCounters::unknownIndex},
  };
  for (const auto& c : cases) {
    dropCounters before = b.dev->drops();
    b.bind->inbox.push_back({a.bind->self(), b.bind->self(), c.datagram});
    settle({&a, &b});
    dropCounters after = b.dev->drops();
    EXPECT_EQ(after.*c.counter, before.*c.counter + 1) << c.name;
    EXPECT_EQ(b.tun->fromDevice.size(), 1u) << c.name;
  }
  EXPECT_TRUE(b.logLines.empty());  // nothing logged per packet
  send(a, ipPacket("192.168.4.1", "192.168.4.2"));
  EXPECT_EQ(b.tun->fromDevice.size(), 2u);
}

// Initiations with a valid mac1 from strangers, as a flood would bring them.
void flood(fakeNode& target, int count) {
  endpoint from = *endpoint::parse("10.0.0.66:9999");
  for (int i = 0; i < count; i++) {
    Identity stranger = identityFromPrivate(crypto::generatePrivateKey());
    Handshake hs(target.keys.pub);
    PeerCookie macs(target.keys.pub);
    MessageInitiation m;
    createInitiation(stranger, hs, static_cast<uint32_t>(i), std::chrono::system_clock::now(), m);
    macs.addMacs(m, TimePoint());
    auto* p = reinterpret_cast<const uint8_t*>(&m);
    target.bind->inbox.push_back({from, target.bind->self(), bytes(p, p + sizeof m)});
  }
}

TEST_F(TwoDevices, UnderLoadOnlyInitiationsWithACookieGetThrough) {
  flood(b, 300);
  settle({&a, &b});
  a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.2"));
  settle({&a, &b});
  EXPECT_TRUE(b.tun->fromDevice.empty());  // a's first initiation got a cookie reply
  size_t repliesToA = 0;
  for (auto& d : net.wire) repliesToA += d.to == a.bind->self() && typeOf(d.data) == 3;
  EXPECT_EQ(repliesToA, 1u);
  // Still under load when a retries: its initiation now carries mac2 and passes.
  clock->advance(std::chrono::milliseconds(5400));
  flood(b, 300);
  settle({&a, &b});
  EXPECT_EQ(b.tun->fromDevice.size(), 1u);
}

TEST_F(TwoDevices, CloseEndsEverythingAndGetFails) {
  send(a, ipPacket("192.168.4.1", "192.168.4.2"));
  a.dev->close();
  a.dev->close();  // idempotent
  EXPECT_TRUE(a.tun->closed);
  EXPECT_FALSE(a.bind->self().valid());
  EXPECT_TRUE(a.dev->ipcGet().err);
  EXPECT_TRUE(a.dev->ipcSet("listen_port=1\n"));
  EXPECT_TRUE(a.dev->up());
}

// A status read racing a close returns a text or an error (run under the sanitizers).
TEST(DeviceThreads, StatusReadsRaceClose) {
  for (int round = 0; round < 20; round++) {
    fakeNet net;
    deviceOptions opts;
    auto tun = std::make_unique<fakeTun>("utunT");
    auto dev =
        std::make_shared<device>(std::move(tun), std::make_unique<fakeBind>(net, "10.0.0.1"), opts);
    ASSERT_FALSE(dev->ipcSet("private_key=" + newKeyPair().privHex() + "\n"));
    ASSERT_FALSE(dev->up());
    std::atomic<int> texts{0}, errors{0};
    std::thread reader([&] {
      for (int i = 0; i < 200; i++) {
        auto got = dev->ipcGet();
        (got.err ? errors : texts)++;
      }
    });
    dev->close();
    reader.join();
    EXPECT_EQ(texts + errors, 200);
    EXPECT_TRUE(dev->ipcGet().err);
  }
}

// Two devices with their own threads over real UDP sockets on the loopback: packets
// flow while other threads read and change the configuration, then both close (run
// under the thread sanitizer).
TEST(DeviceThreads, TrafficWhileConfigurationChanges) {
  keyPair ka = newKeyPair(), kb = newKeyPair();
  auto tunA = std::make_unique<threadedTun>("utunA");
  auto tunB = std::make_unique<threadedTun>("utunB");
  threadedTun* inA = tunA.get();
  threadedTun* outB = tunB.get();
  device a(std::move(tunA), newUdpBind(), deviceOptions{});
  device b(std::move(tunB), newUdpBind(), deviceOptions{});
  ASSERT_FALSE(b.ipcSet("private_key=" + kb.privHex() + "\npublic_key=" + ka.pubHex() +
                        "\nallowed_ip=192.168.4.1/32\n"));
  ASSERT_FALSE(b.up());
  ASSERT_FALSE(a.ipcSet("private_key=" + ka.privHex() + "\npublic_key=" + kb.pubHex() +
                        "\nendpoint=127.0.0.1:" + std::to_string(b.listenPort()) +
                        "\nallowed_ip=192.168.4.2/32\n"));
  ASSERT_FALSE(a.up());
  std::atomic<bool> done{false};
  std::thread config([&] {
    for (int i = 0; !done; i++) {
      EXPECT_FALSE(a.ipcGet().err);
      EXPECT_FALSE(b.ipcSet("public_key=" + ka.pubHex() + "\npersistent_keepalive_interval=" +
                            std::to_string(i % 2 * 30) + "\n"));
    }
  });
  // The first packet waits for the handshake; the rest go on the session.
  inA->inject(ipPacket("192.168.4.1", "192.168.4.2", 100));
  bool arrived = outB->waitDelivered(1, std::chrono::seconds(10));
  constexpr size_t kPackets = 300;
  for (size_t i = 1; i < kPackets; i++) inA->inject(ipPacket("192.168.4.1", "192.168.4.2", 100));
  // UDP on the loopback may drop some of a burst; what matters is that packets flow.
  arrived = arrived && outB->waitDelivered(kPackets / 2, std::chrono::seconds(10));
  done = true;
  config.join();
  EXPECT_TRUE(arrived);
  a.close();
  b.close();
}

}  // namespace
}  // namespace ordaline::wg::testing
