// mac1 on every handshake message, and the cookie exchange a responder under load
// forces: no valid mac2 -> cookie reply -> the initiator's retry carries mac2.
#include "wg/cookie.h"

#include <gtest/gtest.h>

#include <cstring>

#include "handshake_vectors.h"
#include "wg/crypto.h"
#include "wg/noise.h"
#include "wg_test_util.h"

namespace ordaline::wg {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);
const auto kWall = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);

const uint8_t kAddr4[4] = {192, 0, 2, 7};
const uint8_t kAddr6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

template <class M>
std::span<const uint8_t> wire(const M& msg) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&msg), sizeof msg);
}

// An initiator (with its per-peer mac state) and a responder's checker.
struct Fixture {
  Identity initiator = identityFromPrivate(crypto::generatePrivateKey());
  Identity responder = identityFromPrivate(crypto::generatePrivateKey());
  Handshake hs{responder.publicKey};
  PeerCookie toResponder{responder.publicKey};
  CookieChecker checker;
  CookieSource source{std::span<const uint8_t>(kAddr4), 51820};
  std::chrono::system_clock::time_point wall = kWall;

  Fixture() { checker.setLocal(responder.publicKey); }

  // A new initiation as the initiator would send it at `now`, macs filled.
  MessageInitiation send(TimePoint now) {
    MessageInitiation m;
    wall += 1s;
    EXPECT_EQ(createInitiation(initiator, hs, 1234, wall, m), HandshakeError::none);
    toResponder.addMacs(m, now);
    return m;
  }
};

TEST(Mac1, ValidOnInitiationAndResponse) {
  Fixture f;
  MessageInitiation init = f.send(kT0);
  EXPECT_EQ(f.checker.check(wire(init), f.source, false, kT0), MacVerdict::accept);
  EXPECT_EQ(init.mac2, Mac{}) << "no cookie held: mac2 is zeros";

  // A response to the initiator is checked by the initiator's checker.
  CookieChecker atInitiator;
  atInitiator.setLocal(f.initiator.publicKey);
  PeerCookie toInitiator(f.initiator.publicKey);
  MessageResponse resp{};
  resp.type.set(uint32_t(MessageType::response));
  toInitiator.addMacs(resp, kT0);
  EXPECT_EQ(atInitiator.check(wire(resp), f.source, false, kT0), MacVerdict::accept);
}

TEST(Mac1, WrongMacOrBytesDroppedBeforeTheHandshake) {
  Fixture f;
  const MessageInitiation init = f.send(kT0);
  // Any byte before mac2 changed (the covered bytes or mac1 itself): dropped by the MAC
  // check alone, so no Diffie-Hellman is spent on it.
  for (size_t i = 0; i < kInitiationMac1Offset + kMacSize; i++) {
    MessageInitiation t = init;
    reinterpret_cast<uint8_t*>(&t)[i] ^= 0x40;
    EXPECT_EQ(f.checker.check(wire(t), f.source, false, kT0), MacVerdict::drop) << "byte " << i;
  }
  // Meant for another responder.
  CookieChecker other;
  other.setLocal(f.initiator.publicKey);
  EXPECT_EQ(other.check(wire(init), f.source, false, kT0), MacVerdict::drop);
  // Not a handshake message's size.
  EXPECT_EQ(f.checker.check(wire(init).first(147), f.source, false, kT0), MacVerdict::drop);
  EXPECT_EQ(f.checker.check(std::span<const uint8_t>(), f.source, false, kT0), MacVerdict::drop);
}

TEST(Mac2, NotCheckedWhenNotUnderLoad) {
  Fixture f;
  MessageInitiation init = f.send(kT0);
  init.mac2[0] ^= 1;
  EXPECT_EQ(f.checker.check(wire(init), f.source, false, kT0), MacVerdict::accept);
}

TEST(Cookie, RoundTripUnderLoad) {
  Fixture f;
  // 1. Under load, an initiation without mac2 is answered with a cookie reply.
  MessageInitiation first = f.send(kT0);
  ASSERT_EQ(f.checker.check(wire(first), f.source, true, kT0), MacVerdict::sendCookie);
  MessageCookieReply reply;
  ASSERT_TRUE(f.checker.makeReply(wire(first), f.source, kT0, reply));
  EXPECT_EQ(reply.type.get(), uint32_t(MessageType::cookieReply));
  EXPECT_EQ(reply.receiver.get(), 1234u) << "addressed to the initiation's sender index";

  // 2. The initiator takes the cookie; its retry carries mac2 and passes.
  ASSERT_TRUE(f.toResponder.consumeReply(reply, kT0 + 10ms));
  EXPECT_TRUE(f.toResponder.hasFreshCookie(kT0 + 10ms));
  MessageInitiation retry = f.send(kT0 + 1s);
  EXPECT_NE(retry.mac2, Mac{});
  EXPECT_EQ(f.checker.check(wire(retry), f.source, true, kT0 + 1s), MacVerdict::accept);

  // 3. The cookie is bound to the source address and port.
  CookieSource otherPort{std::span<const uint8_t>(kAddr4), 51821};
  CookieSource otherAddr{std::span<const uint8_t>(kAddr6), 51820};
  EXPECT_EQ(f.checker.check(wire(retry), otherPort, true, kT0 + 1s), MacVerdict::sendCookie);
  EXPECT_EQ(f.checker.check(wire(retry), otherAddr, true, kT0 + 1s), MacVerdict::sendCookie);
}

TEST(Cookie, UsedOnlyWhileYoungerThan120Seconds) {
  struct Case {
    std::chrono::milliseconds age;
    bool mac2;
  };
  const Case cases[] = {{0ms, true}, {119999ms, true}, {120000ms, false}, {600000ms, false}};
  for (const auto& c : cases) {
    Fixture f;
    MessageInitiation first = f.send(kT0);
    MessageCookieReply reply;
    ASSERT_TRUE(f.checker.makeReply(wire(first), f.source, kT0, reply));
    ASSERT_TRUE(f.toResponder.consumeReply(reply, kT0));
    MessageInitiation later = f.send(kT0 + c.age);
    EXPECT_EQ(later.mac2 != Mac{}, c.mac2) << c.age.count() << " ms";
  }
}

TEST(Cookie, ResponderSecretRotatesEvery120Seconds) {
  // A cookie made just before the responder's secret turns over no longer passes after.
  Fixture f;
  MessageInitiation first = f.send(kT0);
  MessageCookieReply reply;
  ASSERT_TRUE(f.checker.makeReply(wire(first), f.source, kT0, reply));  // secret born at kT0
  ASSERT_TRUE(f.toResponder.consumeReply(reply, kT0 + 100s));
  MessageInitiation retry = f.send(kT0 + 110s);
  EXPECT_EQ(f.checker.check(wire(retry), f.source, true, kT0 + 110s), MacVerdict::accept);
  retry = f.send(kT0 + 121s);
  ASSERT_NE(retry.mac2, Mac{}) << "the initiator still holds a cookie 21 s old";
  EXPECT_EQ(f.checker.check(wire(retry), f.source, true, kT0 + 121s), MacVerdict::sendCookie);
}

TEST(Cookie, ReplyAcceptedOnlyForTheLastMac1Sent) {
  struct Case {
    const char* what;
    bool sendAnotherFirst;  // the initiator sent a newer message before the reply came
    bool tamper;
    bool twice;
  };
  const Case cases[] = {
      {"reply to an older message", true, false, false},
      {"tampered reply", false, true, false},
      {"second copy of a reply", false, false, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    MessageInitiation first = f.send(kT0);
    MessageCookieReply reply;
    ASSERT_TRUE(f.checker.makeReply(wire(first), f.source, kT0, reply));
    if (c.sendAnotherFirst) f.send(kT0 + 1s);
    if (c.tamper) reply.encryptedCookie[3] ^= 1;
    if (c.twice) {
      ASSERT_TRUE(f.toResponder.consumeReply(reply, kT0));
    }
    EXPECT_FALSE(f.toResponder.consumeReply(reply, kT0)) << c.what;
  }
  // Nothing sent yet: no reply can be ours.
  Fixture f;
  MessageInitiation first = f.send(kT0);
  MessageCookieReply reply;
  ASSERT_TRUE(f.checker.makeReply(wire(first), f.source, kT0, reply));
  PeerCookie fresh(f.responder.publicKey);
  EXPECT_FALSE(fresh.consumeReply(reply, kT0));
}

TEST(Cookie, ReplyFromTheWrongPeerRefused) {
  // Sealed under the replier's own public key: a peer cookie for a different responder
  // cannot open it even for the same mac1 bytes.
  Fixture f;
  MessageInitiation first = f.send(kT0);
  CookieChecker impostor;
  impostor.setLocal(identityFromPrivate(crypto::generatePrivateKey()).publicKey);
  MessageCookieReply reply;
  ASSERT_TRUE(impostor.makeReply(wire(first), f.source, kT0, reply));
  EXPECT_FALSE(f.toResponder.consumeReply(reply, kT0));
}

TEST(Cookie, MakeReplyNeedsAHandshakeMessage) {
  Fixture f;
  MessageCookieReply reply;
  reply.type.set(99);
  const uint8_t junk[40] = {};
  EXPECT_FALSE(f.checker.makeReply(std::span<const uint8_t>(junk), f.source, kT0, reply));
  EXPECT_EQ(reply.type.get(), 99u) << "left untouched";
}

TEST(Cookie, KnownAnswerFromIndependentModel) {
  // The model's responder sends a cookie reply to the model's initiation; our initiator
  // opens it and the same message then carries the model's mac2.
  const Identity r = identityFromPrivate(keyFromHex(kStaticR));
  PeerCookie toR(r.publicKey);
  auto init = messageFromHex<MessageInitiation>(kInitiation);
  const Mac modelMac1 = init.mac1;
  toR.addMacs(init, kT0);
  ASSERT_EQ(init.mac1, modelMac1);
  ASSERT_TRUE(toR.consumeReply(messageFromHex<MessageCookieReply>(kCookieReply), kT0));
  toR.addMacs(init, kT0);
  EXPECT_EQ(hex(init.mac2.data(), kMacSize), kMac2);
}

}  // namespace
}  // namespace ordaline::wg
