// The protocol's timers with a clock the test advances: rekey, retry and give-up,
// keepalives, key expiry.
#include <gtest/gtest.h>

#include "engine_fakes.h"

namespace ordaline::wg::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

uint32_t typeOf(const bytes& d) {
  return d.size() >= 4 ? loadLe32(d.data()) : 0;
}

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    setUp(a, b, 51820, "10.0.0.2:51821", "192.168.4.2/32");
    setUp(b, a, 51821, "10.0.0.1:51820", "192.168.4.1/32");
    ASSERT_FALSE(a.dev->up());
    ASSERT_FALSE(b.dev->up());
  }
  static void setUp(fakeNode& self, fakeNode& other, int port, const std::string& ep,
                    const std::string& ip) {
    ASSERT_FALSE(self.dev->ipcSet(
        "private_key=" + self.keys.privHex() + "\nlisten_port=" + std::to_string(port) +
        "\npublic_key=" + other.keys.pubHex() + "\nendpoint=" + ep + "\nallowed_ip=" + ip + "\n"));
  }

  // Datagrams of a type sent by a node (by its address), and keepalives (32 bytes).
  size_t sent(fakeNode& n, uint32_t type) {
    size_t c = 0;
    for (auto& d : net.wire) c += d.from == n.bind->self() && typeOf(d.data) == type;
    return c;
  }
  size_t keepalives(fakeNode& n) {
    size_t c = 0;
    for (auto& d : net.wire)
      c += d.from == n.bind->self() && typeOf(d.data) == 4 && d.data.size() == 32;
    return c;
  }
  void aToB() {
    a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.2"));
    settle({&a, &b});
  }
  void bToA() {
    b.tun->toDevice.push_back(ipPacket("192.168.4.2", "192.168.4.1"));
    settle({&a, &b});
  }
  // Advances in steps, letting the devices run at each, as the timer thread would.
  void advance(milliseconds total, milliseconds step = milliseconds(100)) {
    for (milliseconds done(0); done < total; done += step) {
      clock->advance(step);
      settle({&a, &b});
    }
  }

  fakeNet net;
  std::shared_ptr<fakeClock> clock = std::make_shared<fakeClock>();
  fakeNode a{net, clock, "10.0.0.1", "utunA"};
  fakeNode b{net, clock, "10.0.0.2", "utunB"};
};

TEST_F(Timers, InitiatorRekeysWhenSendingOnASessionOlderThanRekeyAfterTime) {
  aToB();
  ASSERT_EQ(sent(a, 1), 1u);
  advance(seconds(119), seconds(1));
  aToB();
  EXPECT_EQ(sent(a, 1), 1u);
  advance(seconds(2), seconds(1));
  aToB();
  EXPECT_EQ(sent(a, 1), 2u);
  EXPECT_EQ(b.tun->fromDevice.size(), 3u);  // the old session still carried the packet
}

TEST_F(Timers, NoDataOnASessionPastRejectAfterTime) {
  aToB();
  net.down = true;  // the re-key cannot complete
  clock->advance(seconds(181));
  size_t dataBefore = sent(a, 4);
  a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.2"));
  settle({&a, &b});
  EXPECT_EQ(sent(a, 4), dataBefore);  // staged, not sent on the expired keys
  net.down = false;
  advance(seconds(6));  // the retry completes a handshake and the staged packet goes
  EXPECT_EQ(b.tun->fromDevice.size(), 2u);
}

TEST_F(Timers, HandshakeRetriesEveryRekeyTimeoutThenGivesUp) {
  net.down = true;
  a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.2"));
  settle({&a, &b});
  ASSERT_EQ(sent(a, 1), 1u);
  advance(milliseconds(4900));
  EXPECT_EQ(sent(a, 1), 1u);  // not before Rekey-Timeout
  advance(milliseconds(500));
  EXPECT_EQ(sent(a, 1), 2u);  // Rekey-Timeout plus at most 333 ms of jitter
  advance(seconds(120));
  EXPECT_EQ(sent(a, 1), 19u);  // the first and 18 retries: 90 s of trying
  EXPECT_EQ(a.dev->drops().stagedDropped, 1u);
  net.down = false;
  advance(seconds(10));
  EXPECT_EQ(sent(a, 1), 19u);  // nothing more until there is something to send
  aToB();
  EXPECT_EQ(b.tun->fromDevice.size(), 1u);
}

TEST_F(Timers, PassiveKeepaliveAfterDataReceivedAndNothingSent) {
  aToB();
  size_t before = keepalives(b);
  advance(milliseconds(9800));
  EXPECT_EQ(keepalives(b), before);
  advance(milliseconds(400));
  EXPECT_EQ(keepalives(b), before + 1);
  advance(seconds(30));
  EXPECT_EQ(keepalives(b), before + 1);  // one per burst of received data
}

TEST_F(Timers, NewHandshakeWhenDataSentAndNothingReceived) {
  aToB();
  bToA();
  size_t initiations = sent(a, 1);
  net.down = true;
  aToB();
  advance(milliseconds(14800));
  EXPECT_EQ(sent(a, 1), initiations);
  advance(milliseconds(400));
  EXPECT_EQ(sent(a, 1), initiations + 1);
}

TEST_F(Timers, PersistentKeepaliveEveryInterval) {
  aToB();
  bToA();
  size_t before = keepalives(a);
  ASSERT_FALSE(
      a.dev->ipcSet("public_key=" + b.keys.pubHex() + "\npersistent_keepalive_interval=25\n"));
  settle({&a, &b});
  EXPECT_EQ(keepalives(a), before + 1);  // turning it on sends one at once
  advance(seconds(24));
  EXPECT_EQ(keepalives(a), before + 1);
  advance(milliseconds(1200));
  EXPECT_EQ(keepalives(a), before + 2);
  advance(seconds(25));
  EXPECT_EQ(keepalives(a), before + 3);
  EXPECT_EQ(getField(*a.dev, "persistent_keepalive_interval"), "25");
}

TEST_F(Timers, KeysAreErasedAfterThreeRejectAfterTimes) {
  aToB();
  advance(seconds(11), seconds(1));  // b's passive keepalive
  bytes oldData;
  for (auto& d : net.wire) {
    if (d.from == b.bind->self() && typeOf(d.data) == 4) oldData = d.data;
  }
  ASSERT_FALSE(oldData.empty());
  net.down = true;
  advance(seconds(527), seconds(1));
  dropCounters before = a.dev->drops();
  a.bind->inbox.push_back({b.bind->self(), a.bind->self(), oldData});
  settle({&a});
  EXPECT_EQ(a.dev->drops().unknownIndex, before.unknownIndex);  // the session still exists
  advance(seconds(3), seconds(1));
  before = a.dev->drops();
  a.bind->inbox.push_back({b.bind->self(), a.bind->self(), oldData});
  settle({&a});
  EXPECT_EQ(a.dev->drops().unknownIndex, before.unknownIndex + 1);  // erased
}

}  // namespace
}  // namespace ordaline::wg::testing
