// The handshake: a known-answer run against an independent model
// (handshake_vectors.py), then two parties in memory, both ways, with the failures a
// responder and an initiator must refuse.
#include "wg/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "handshake_vectors.h"
#include "wg/cookie.h"
#include "wg/crypto.h"
#include "wg_test_util.h"

namespace ordaline::wg {
namespace {

using testing::hex;
using testing::hexOf;
using testing::keyFromHex;
using namespace testing;

// ---- Known answers ---------------------------------------------------------------------
const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

// Known-answer test. The With variants take the ephemeral key and timestamp as arguments, so each
// message is deterministic. The messages must match the model byte for byte. Each role consumes
// the model's bytes, not the other role's, so a fault on one side cannot hide one on the other.
TEST(HandshakeVectors, BothRolesMatchIndependentModel) {
  const Identity i = identityFromPrivate(keyFromHex(kStaticI));
  const Identity r = identityFromPrivate(keyFromHex(kStaticR));
  // atI is the initiator's state about the responder, so it is built with the responder's public
  // key, and atR the other way around. Both sides use the same preshared key.
  Handshake atI(r.publicKey, keyFromHex(kPsk));
  Handshake atR(i.publicKey, keyFromHex(kPsk));
  // Each PeerCookie is keyed by the receiver's public key and adds mac1 and mac2 to outgoing
  // messages. They are added after the body is complete, and hexOf then compares the whole
  // message, macs included.
  PeerCookie macsToR(r.publicKey), macsToI(i.publicKey);

  // Initiator: the bytes on the wire, mac1 included.
  MessageInitiation init;
  ASSERT_EQ(createInitiationWith(i, atI, kIndexI, keyFromHex(kEphemeralI),
                                 testing::arrayFromHex<12>(kTimestamp), init),
            HandshakeError::none);
  macsToR.addMacs(init, kT0);
  EXPECT_EQ(hexOf(init), kInitiation);

  // Responder consumes the model's initiation and answers with the model's response.
  auto wireInit = testing::messageFromHex<MessageInitiation>(kInitiation);
  // Responding takes two steps. openInitiation recovers the initiator's static key from the sealed
  // message, and acceptInitiation then records the initiation in that peer's state at time kT0.
  OpenedInitiation opened;
  ASSERT_EQ(openInitiation(r, wireInit, opened), HandshakeError::none);
  EXPECT_EQ(opened.initiatorStatic, i.publicKey);
  ASSERT_EQ(acceptInitiation(r, atR, opened, kT0), HandshakeError::none);
  MessageResponse resp;
  ASSERT_EQ(createResponseWith(atR, kIndexR, keyFromHex(kEphemeralR), resp), HandshakeError::none);
  macsToI.addMacs(resp, kT0);
  EXPECT_EQ(hexOf(resp), kResponse);

  // Initiator consumes the model's response; both derive the model's transport keys.
  ASSERT_EQ(consumeResponse(i, atI, testing::messageFromHex<MessageResponse>(kResponse)),
            HandshakeError::none);
  // beginSession returns an optional keypair. It holds a value only when the state has finished
  // its side of the handshake.
  auto kpI = beginSession(atI, kT0);
  auto kpR = beginSession(atR, kT0);
  ASSERT_TRUE(kpI && kpR);
  EXPECT_EQ(hex(kpI->sendKey), kSendI);
  EXPECT_EQ(hex(kpI->recvKey), kRecvI);
  // The directions cross: the responder receives with the key the initiator sends with, and the
  // reverse.
  EXPECT_EQ(hex(kpR->recvKey), kSendI);
  EXPECT_EQ(hex(kpR->sendKey), kRecvI);
}

// ---- Two parties in memory ----------------------------------------------------------------
struct Party {
  // Every Party gets a freshly generated identity.
  Identity id = identityFromPrivate(crypto::generatePrivateKey());
};

// a and b are declared before atA and atB, so their identities already exist when the initializer
// list builds each Handshake from the other party's public key.
struct Pair {
  Party a, b;
  Handshake atA;  // a's state about b
  Handshake atB;  // b's state about a
  // Separate preshared keys for the two sides let a test give them different keys, or one key and
  // one default Key().
  explicit Pair(const Key& pskA = Key(), const Key& pskB = Key())
      : atA(b.id.publicKey, pskA), atB(a.id.publicKey, pskB) {}
};

// A wall-clock time fifty years after the epoch, used as the initiation timestamp. Tests step it
// forward or back from here.
const auto kWall = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);

// at holds the first step that failed, or none. The keypairs are set only if the run reaches
// beginSession.
struct Outcome {
  HandshakeError at = HandshakeError::none;
  std::optional<Keypair> initiator, responder;
};

// One full handshake from `from` (with state fromHs) to `to` (toHs), at time now.
Outcome handshake(const Identity& from, Handshake& fromHs, const Identity& to, Handshake& toHs,
                  TimePoint now, std::chrono::system_clock::time_point wall = kWall) {
  Outcome o;
  MessageInitiation init;
  // Each step stores its error in o.at and returns at once on failure, so the caller can see which
  // step stopped the run.
  if ((o.at = createInitiation(from, fromHs, 1111, wall, init)) != HandshakeError::none) return o;
  Handshake* found = nullptr;
  // Stands in for a peer table: it finds toHs only when the key matches the peer that state was
  // built for.
  auto lookup = [&](const PublicKey& k) { return k == toHs.remoteStatic() ? &toHs : nullptr; };
  if ((o.at = consumeInitiation(to, init, lookup, now, &found)) != HandshakeError::none) return o;
  EXPECT_EQ(found, &toHs);
  MessageResponse resp;
  // The fixed indices 1111 and 2222 are checked against the keypairs' local and remote indices in
  // the tests.
  if ((o.at = createResponse(toHs, 2222, resp)) != HandshakeError::none) return o;
  if ((o.at = consumeResponse(from, fromHs, resp)) != HandshakeError::none) return o;
  o.initiator = beginSession(fromHs, now);
  o.responder = beginSession(toHs, now);
  return o;
}

// Data sealed with one side's send key opens with the other's receive key.
bool carries(const Keypair& from, const Keypair& to) {
  const std::string plain = "a packet through the tunnel";
  // The sealed packet is the plaintext plus one authentication tag.
  std::vector<uint8_t> buf(plain.size() + kAeadTagSize);
  crypto::aeadSeal(buf.data(), from.sendKey, 5,
                   crypto::Bytes(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                   crypto::Bytes());
  std::vector<uint8_t> out(plain.size());
  // True only if opening with the receiver's key, counter 5 and the same empty associated data
  // succeeds and gives back the original text.
  return crypto::aeadOpen(out.data(), to.recvKey, 5, buf, crypto::Bytes()) &&
         std::string(out.begin(), out.end()) == plain;
}

TEST(Handshake, CompletesBothWaysWithAndWithoutPsk) {
  struct Case {
    const char* name;
    bool psk;
    bool bInitiates;
  };
  const Case cases[] = {
      {"no psk, a initiates", false, false},
      {"no psk, b initiates", false, true},
      {"psk, a initiates", true, false},
      {"psk, b initiates", true, true},
  };
  for (const auto& c : cases) {
    // Without a psk, both sides use a default Key(). With one, both get the same random key.
    const Key psk = c.psk ? crypto::generatePrivateKey() : Key();
    Pair p(psk, psk);
    Outcome o = c.bInitiates ? handshake(p.b.id, p.atB, p.a.id, p.atA, kT0)
                             : handshake(p.a.id, p.atA, p.b.id, p.atB, kT0);
    ASSERT_EQ(o.at, HandshakeError::none) << c.name;
    ASSERT_TRUE(o.initiator && o.responder) << c.name;
    EXPECT_TRUE(carries(*o.initiator, *o.responder)) << c.name;
    EXPECT_TRUE(carries(*o.responder, *o.initiator)) << c.name;
    // The two directions of one keypair must use different keys.
    EXPECT_FALSE(o.initiator->sendKey.equals(o.initiator->recvKey)) << c.name;
    EXPECT_TRUE(o.initiator->isInitiator) << c.name;
    EXPECT_FALSE(o.responder->isInitiator) << c.name;
    // The indices cross: each side's local index is the other side's remote index.
    EXPECT_EQ(o.initiator->localIndex, 1111u) << c.name;
    EXPECT_EQ(o.initiator->remoteIndex, 2222u) << c.name;
    EXPECT_EQ(o.responder->localIndex, 2222u) << c.name;
    EXPECT_EQ(o.responder->remoteIndex, 1111u) << c.name;
    EXPECT_EQ(o.initiator->created, kT0) << c.name;
  }
}

// The same identities shake hands twice, the second time with a preshared key on both states.
TEST(Handshake, PskChangesTheKeys) {
  // The same two identities, once without and once with a pre-shared key.
  Pair p;
  Outcome without = handshake(p.a.id, p.atA, p.b.id, p.atB, kT0);
  const Key psk = crypto::generatePrivateKey();
  p.atA.setPresharedKey(psk);
  p.atB.setPresharedKey(psk);
  // The second run uses a later wall time, so its timestamp is newer than the first, and a
  // monotonic time one second later, well past the flood interval.
  Outcome with = handshake(p.a.id, p.atA, p.b.id, p.atB, kT0 + std::chrono::seconds(1),
                           kWall + std::chrono::seconds(1));
  ASSERT_TRUE(with.initiator && without.initiator);
  EXPECT_FALSE(with.initiator->sendKey.equals(without.initiator->sendKey));
}

// The two sides hold different random preshared keys. The handshake fails with decryptFailed. The
// initiator stays in createdInitiation with no session, so a genuine response could still complete
// it.
TEST(Handshake, WrongPskFailsAtTheResponse) {
  Pair p(crypto::generatePrivateKey(), crypto::generatePrivateKey());
  Outcome o = handshake(p.a.id, p.atA, p.b.id, p.atB, kT0);
  EXPECT_EQ(o.at, HandshakeError::decryptFailed);
  // The initiator still waits for a genuine response.
  EXPECT_EQ(p.atA.state(), HandshakeState::createdInitiation);
  EXPECT_FALSE(beginSession(p.atA, kT0));
}

TEST(Handshake, PskOnOneSideOnlyFails) {
  Pair p(crypto::generatePrivateKey(), Key());
  EXPECT_EQ(handshake(p.a.id, p.atA, p.b.id, p.atB, kT0).at, HandshakeError::decryptFailed);
}

TEST(Handshake, ReplayedInitiationRefused) {
  Pair p;
  MessageInitiation init;
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 1, kWall, init), HandshakeError::none);
  OpenedInitiation opened;
  ASSERT_EQ(openInitiation(p.b.id, init, opened), HandshakeError::none);
  ASSERT_EQ(acceptInitiation(p.b.id, p.atB, opened, kT0), HandshakeError::none);

  // The same message again, long after the flood interval: same timestamp, refused.
  OpenedInitiation again;
  // The identical message can still be opened. Thirty seconds later the flood rule no longer
  // applies, but its timestamp is not newer than the one recorded, so it is a replay.
  ASSERT_EQ(openInitiation(p.b.id, init, again), HandshakeError::none);
  EXPECT_EQ(acceptInitiation(p.b.id, p.atB, again, kT0 + std::chrono::seconds(30)),
            HandshakeError::replay);

  // An older initiation (earlier timestamp, fresh message) is refused too.
  Handshake fresh(p.b.id.publicKey);
  // The message comes from a new initiator-side state with a timestamp one second older. It is
  // refused even sixty seconds on, so the responder keeps the newest timestamp it has accepted.
  MessageInitiation older;
  ASSERT_EQ(createInitiation(p.a.id, fresh, 2, kWall - std::chrono::seconds(1), older),
            HandshakeError::none);
  ASSERT_EQ(openInitiation(p.b.id, older, again), HandshakeError::none);
  EXPECT_EQ(acceptInitiation(p.b.id, p.atB, again, kT0 + std::chrono::seconds(60)),
            HandshakeError::replay);
}

// The second initiation always carries a later timestamp, so only the gap decides. Gaps up to 19
// ms are a flood, and 20 ms or more pass. Each case uses a fresh Pair, so nothing carries over
// between cases.
TEST(Handshake, FloodOfInitiationsRefused) {
  struct Case {
    std::chrono::milliseconds gap;
    HandshakeError want;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(0), HandshakeError::flood},
      {std::chrono::milliseconds(19), HandshakeError::flood},
      {std::chrono::milliseconds(20), HandshakeError::none},
      {std::chrono::milliseconds(5000), HandshakeError::none},
  };
  for (const auto& c : cases) {
    Pair p;
    OpenedInitiation opened;
    MessageInitiation first, second;
    ASSERT_EQ(createInitiation(p.a.id, p.atA, 1, kWall, first), HandshakeError::none);
    ASSERT_EQ(openInitiation(p.b.id, first, opened), HandshakeError::none);
    ASSERT_EQ(acceptInitiation(p.b.id, p.atB, opened, kT0), HandshakeError::none);
    // A genuine, newer initiation (later timestamp) arriving `gap` later.
    ASSERT_EQ(createInitiation(p.a.id, p.atA, 2, kWall + std::chrono::seconds(1), second),
              HandshakeError::none);
    ASSERT_EQ(openInitiation(p.b.id, second, opened), HandshakeError::none);
    EXPECT_EQ(acceptInitiation(p.b.id, p.atB, opened, kT0 + c.gap), c.want)
        << c.gap.count() << " ms";
  }
}

TEST(Handshake, TimestampsStayIncreasingWhenTheWallClockStepsBack) {
  Pair p;
  MessageInitiation first, second;
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 1, kWall, first), HandshakeError::none);
  // The wall clock steps back an hour, yet the responder accepts the second initiation. So the
  // initiator's timestamps still increase past the first one.
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 2, kWall - std::chrono::hours(1), second),
            HandshakeError::none);
  OpenedInitiation opened;
  ASSERT_EQ(openInitiation(p.b.id, first, opened), HandshakeError::none);
  ASSERT_EQ(acceptInitiation(p.b.id, p.atB, opened, kT0), HandshakeError::none);
  ASSERT_EQ(openInitiation(p.b.id, second, opened), HandshakeError::none);
  EXPECT_EQ(acceptInitiation(p.b.id, p.atB, opened, kT0 + std::chrono::seconds(5)),
            HandshakeError::none);
}

TEST(Handshake, TamperedInitiationRefusedWithoutChangingState) {
  // Every byte of the parts the handshake reads (sender index, ephemeral, sealed
  // static, sealed timestamp), one bit flipped at a time.
  Pair p;
  MessageInitiation init;
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 1, kWall, init), HandshakeError::none);
  // Covers bytes 8 up to, but not including, the mac1 offset. Each flip must fail at
  // openInitiation or at acceptInitiation. The responder's state must stay zeroed after every
  // attempt.
  for (size_t i = 8; i < kInitiationMac1Offset; i++) {
    MessageInitiation t = init;
    reinterpret_cast<uint8_t*>(&t)[i] ^= 0x01;
    OpenedInitiation opened;
    HandshakeError e = openInitiation(p.b.id, t, opened);
    // acceptInitiation runs only when opening succeeded, because it needs the opened contents.
    if (e == HandshakeError::none) e = acceptInitiation(p.b.id, p.atB, opened, kT0);
    EXPECT_NE(e, HandshakeError::none) << "byte " << i;
    EXPECT_EQ(p.atB.state(), HandshakeState::zeroed) << "byte " << i;
  }
  // The untouched message still goes through afterwards: nothing was recorded.
  OpenedInitiation opened;
  // Had any tampered attempt recorded a timestamp or arrival time, this original could be refused
  // as a replay or flood.
  ASSERT_EQ(openInitiation(p.b.id, init, opened), HandshakeError::none);
  EXPECT_EQ(acceptInitiation(p.b.id, p.atB, opened, kT0), HandshakeError::none);
}

TEST(Handshake, TamperedOrMisaddressedResponseRefusedWithoutChangingState) {
  Pair p;
  MessageInitiation init;
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 77, kWall, init), HandshakeError::none);
  OpenedInitiation opened;
  ASSERT_EQ(openInitiation(p.b.id, init, opened), HandshakeError::none);
  ASSERT_EQ(acceptInitiation(p.b.id, p.atB, opened, kT0), HandshakeError::none);
  MessageResponse resp;
  ASSERT_EQ(createResponse(p.atB, 88, resp), HandshakeError::none);
  // The response is addressed by the initiator's index 77, not by the responder's own 88.
  EXPECT_EQ(resp.receiver.get(), 77u);

  // Covers bytes 12 up to, but not including, the mac1 offset. The receiver index at byte 8 is
  // checked separately below.
  for (size_t i = 12; i < kResponseMac1Offset; i++) {
    MessageResponse t = resp;
    reinterpret_cast<uint8_t*>(&t)[i] ^= 0x01;
    EXPECT_NE(consumeResponse(p.a.id, p.atA, t), HandshakeError::none) << "byte " << i;
  }
  MessageResponse wrongIndex = resp;
  wrongIndex.receiver.set(78);
  // A response whose receiver index is not the pending initiation's index is refused as
  // wrongIndex.
  EXPECT_EQ(consumeResponse(p.a.id, p.atA, wrongIndex), HandshakeError::wrongIndex);

  // None of the failed responses moved the initiator out of createdInitiation.
  EXPECT_EQ(p.atA.state(), HandshakeState::createdInitiation);
  ASSERT_EQ(consumeResponse(p.a.id, p.atA, resp), HandshakeError::none);
  // A second copy of the response finds no pending initiation.
  EXPECT_EQ(consumeResponse(p.a.id, p.atA, resp), HandshakeError::wrongState);
}

// Three refusals: a stranger cannot open a message sealed for b; b's lookup finds no peer; and b's
// state for a different peer is refused. Passing nullptr as the found pointer is accepted on this
// failing path.
TEST(Handshake, InitiationForAnotherResponderOrFromUnknownPeer) {
  Pair p;
  Party stranger;
  MessageInitiation init;
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 1, kWall, init), HandshakeError::none);
  OpenedInitiation opened;
  // Sealed for b: a third party cannot open it.
  EXPECT_EQ(openInitiation(stranger.id, init, opened), HandshakeError::decryptFailed);
  // b opens it, but has no peer with a's key.
  auto none = [](const PublicKey&) -> Handshake* { return nullptr; };
  EXPECT_EQ(consumeInitiation(p.b.id, init, none, kT0, nullptr), HandshakeError::unknownPeer);
  // Handing the wrong peer's state to acceptInitiation is refused too.
  Handshake other(stranger.id.publicKey);
  ASSERT_EQ(openInitiation(p.b.id, init, opened), HandshakeError::none);
  EXPECT_EQ(acceptInitiation(p.b.id, other, opened, kT0), HandshakeError::unknownPeer);
}

TEST(Handshake, LowOrderEphemeralRefused) {
  Pair p;
  MessageInitiation init;
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 1, kWall, init), HandshakeError::none);
  init.ephemeral.fill(0);
  OpenedInitiation opened;
  // An ephemeral key overwritten with zero bytes is refused as badKey at the open step.
  EXPECT_EQ(openInitiation(p.b.id, init, opened), HandshakeError::badKey);
}

TEST(Handshake, NothingWithoutIdentity) {
  Pair p;
  // A default Key() gives an identity marked not present. Both creating an initiation and opening
  // one with it fail as noIdentity.
  const Identity none = identityFromPrivate(Key());
  EXPECT_FALSE(none.present);
  MessageInitiation init;
  EXPECT_EQ(createInitiation(none, p.atA, 1, kWall, init), HandshakeError::noIdentity);
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 1, kWall, init), HandshakeError::none);
  OpenedInitiation opened;
  EXPECT_EQ(openInitiation(none, init, opened), HandshakeError::noIdentity);
}

TEST(Handshake, StepsOutOfOrderRefused) {
  Pair p;
  MessageResponse resp;
  // Before accepting any initiation, the responder state can neither answer nor produce keys.
  EXPECT_EQ(createResponse(p.atB, 1, resp), HandshakeError::wrongState);
  EXPECT_FALSE(beginSession(p.atB, kT0));
  MessageInitiation init;
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 1, kWall, init), HandshakeError::none);
  EXPECT_FALSE(beginSession(p.atA, kT0)) << "no keys before the response";
}

TEST(Handshake, NewLocalKeyIsPickedUp) {
  // b's private key changes between handshakes and a learns b's new public key; b's
  // precomputed static-static value for a must follow, or the next handshake fails.
  Pair p;
  ASSERT_EQ(handshake(p.a.id, p.atA, p.b.id, p.atB, kT0).at, HandshakeError::none);
  // b now uses a new private key with its old state about a. A new state on a's side targets b's
  // new public key. The later times keep the second run clear of the replay and flood checks.
  const Identity bNew = identityFromPrivate(crypto::generatePrivateKey());
  Handshake atA(bNew.publicKey);
  Outcome o = handshake(p.a.id, atA, bNew, p.atB, kT0 + std::chrono::seconds(1),
                        kWall + std::chrono::seconds(1));
  ASSERT_EQ(o.at, HandshakeError::none);
  EXPECT_TRUE(carries(*o.initiator, *o.responder));
}

TEST(Handshake, SimultaneousInitiationsSettleOnOne) {
  // Both sides initiate; b answers a's initiation, which replaces b's own pending one.
  Pair p;
  MessageInitiation fromA, fromB;
  ASSERT_EQ(createInitiation(p.a.id, p.atA, 1, kWall, fromA), HandshakeError::none);
  // Both states now hold a pending initiation of their own.
  ASSERT_EQ(createInitiation(p.b.id, p.atB, 2, kWall, fromB), HandshakeError::none);
  OpenedInitiation opened;
  ASSERT_EQ(openInitiation(p.b.id, fromA, opened), HandshakeError::none);
  ASSERT_EQ(acceptInitiation(p.b.id, p.atB, opened, kT0), HandshakeError::none);
  MessageResponse resp;
  ASSERT_EQ(createResponse(p.atB, 3, resp), HandshakeError::none);
  // The initiator still accepts b's answer while its state sits in createdInitiation, and both
  // sides reach matching keys.
  ASSERT_EQ(consumeResponse(p.a.id, p.atA, resp), HandshakeError::none);
  auto ka = beginSession(p.atA, kT0), kb = beginSession(p.atB, kT0);
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(carries(*ka, *kb));
}

TEST(Handshake, SecretsGoneAfterSessionAndOnDestruction) {
  const Key psk = crypto::generatePrivateKey();
  Pair p(psk, psk);
  // The Handshake is built by placement new into a local buffer. After the destructor runs, the
  // same bytes can still be scanned.
  alignas(Handshake) unsigned char storage[sizeof(Handshake)];
  auto* hs = new (storage) Handshake(p.b.id.publicKey, psk);
  ASSERT_EQ(handshake(p.a.id, *hs, p.b.id, p.atB, kT0).at, HandshakeError::none);
  // After beginSession, both states are back in zeroed.
  EXPECT_EQ(hs->state(), HandshakeState::zeroed);
  EXPECT_EQ(p.atB.state(), HandshakeState::zeroed);

  Key staticStatic;
  // This is the static-static value a's state for b is computed from. It must not remain in the
  // storage.
  ASSERT_TRUE(crypto::dh(staticStatic, p.a.id.privateKey, p.b.id.publicKey));
  hs->~Handshake();
  auto contains = [&](const Key& k) {
    // Tries every offset at which a whole key fits inside the buffer, without reading past its
    // end.
    for (size_t i = 0; i + kKeySize <= sizeof storage; i++) {
      if (std::memcmp(storage + i, k.data(), kKeySize) == 0) return true;
    }
    return false;
  };
  EXPECT_FALSE(contains(psk)) << "pre-shared key left in freed state";
  EXPECT_FALSE(contains(staticStatic)) << "static-static secret left in freed state";
}

}  // namespace
}  // namespace ordaline::wg
