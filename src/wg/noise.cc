/*
 * Runs both roles of a Noise_IKpsk2 handshake over a per-peer Handshake: each message step mixes
 * public keys, Diffie-Hellman results and ciphertexts into a chaining key C and a transcript hash
 * H, then seals or opens a field with a key derived from C. HandshakeAccess, a friend of
 * Handshake, holds every step, and the free functions at the end forward to it, adding a random
 * ephemeral key and the timestamp where needed. The initiator calls createInitiation,
 * consumeResponse, then beginSession; the responder calls openInitiation, acceptInitiation,
 * createResponse, then beginSession. The Handshake's state field refuses any step called out of
 * this order.
 */
#include "wg/noise.h"

#include "wg/crypto.h"

namespace ordaline::wg {

using crypto::Bytes;
using crypto::bytesOf;

namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// sizeof on a string literal counts its terminating NUL, so one byte is dropped: for "ab",
// sizeWithNul is 3 and the result holds 2 bytes.
Bytes textBytes(const char* s, size_t sizeWithNul) {
  return Bytes(reinterpret_cast<const uint8_t*>(s), sizeWithNul - 1);
}

// C0 = HASH(CONSTRUCTION) and H0 = HASH(C0 || IDENTIFIER), the same for every handshake.
struct InitialChain {
  Key chainingKey;
  Key hash;
  InitialChain() {
    crypto::hash(chainingKey.data(), {textBytes(kConstruction, sizeof kConstruction)});
    crypto::hash(hash.data(), {bytesOf(chainingKey), textBytes(kIdentifier, sizeof kIdentifier)});
  }
};

// Built on first use and then shared; C++ makes the initialization of a function-local static
// thread-safe.
const InitialChain& initialChain() {
  static const InitialChain chain;
  return chain;
}

// The chain as both sides start it: C = C0, H = HASH(H0 || responder's static public).
void startChain(Key& c, Key& h, const PublicKey& responderStatic) {
  // Both sides pass the responder's static key here: the initiator passes the peer's, and
  // openInitiation passes its own, so both start from the same H.
  c = initialChain().chainingKey;
  crypto::hash(h.data(), {bytesOf(initialChain().hash), bytesOf(responderStatic)});
}

// H = HASH(H || data)
void mixHash(Key& h, Bytes data) {
  crypto::hash(h.data(), {bytesOf(h), data});
}

// C = KDF1(C, DH(priv, pub)); false when the DH result is all zeros.
bool mixDh(Key& c, const Key& priv, const PublicKey& pub) {
  Key shared;
  if (!crypto::dh(shared, priv, pub)) return false;
  // The new C replaces the old one; no AEAD key comes out of this token.
  crypto::kdf1(c, c, bytesOf(shared));
  return true;
}

// (C, k) = KDF2(C, DH(priv, pub)); false when the DH result is all zeros.
bool mixDhKey(Key& c, Key& k, const Key& priv, const PublicKey& pub) {
  Key shared;
  if (!crypto::dh(shared, priv, pub)) return false;
  crypto::kdf2(c, k, c, bytesOf(shared));
  return true;
}

// The timestamp one nanosecond after t.
Tai64n nextTimestamp(const Tai64n& t) {
  constexpr uint32_t kNanosPerSecond = 1000000000;
  uint64_t secs = 0;
  uint32_t nanos = 0;
  for (size_t i = 0; i < 8; i++) secs = secs << 8 | t[i];
  for (size_t i = 8; i < 12; i++) nanos = nanos << 8 | t[i];
  if (++nanos >= kNanosPerSecond) {
    nanos = 0;
    secs++;
  }
  Tai64n out{};
  for (size_t i = 0; i < 8; i++) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (size_t i = 0; i < 4; i++) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace

const char* handshakeErrorText(HandshakeError e) {
  switch (e) {
    case HandshakeError::none:
      return "no error";
    case HandshakeError::noIdentity:
      return "no private key is set";
    case HandshakeError::badKey:
      return "key agreement gave an all-zero result";
    case HandshakeError::decryptFailed:
      return "message did not decrypt";
    case HandshakeError::replay:
      return "replayed initiation";
    case HandshakeError::flood:
      return "initiation arrived too soon after the previous one";
    case HandshakeError::wrongState:
      return "message not expected now";
    case HandshakeError::wrongIndex:
      return "response to an unknown initiation";
    case HandshakeError::unknownPeer:
      return "initiation from an unknown peer";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "unknown handshake error";
}

Identity identityFromPrivate(const Key& privateKey) {
  Identity id;
  // An all-zero private key yields the default Identity, left untouched, so every handshake step
  // then returns noIdentity.
  if (privateKey.isZero()) return id;
  id.privateKey = privateKey;
  id.publicKey = crypto::publicKeyOf(privateKey);
  id.present = true;
  return id;
}

// Starts in zeroed with no static-static result cached; staticStatic computes that result on first
// use.
Handshake::Handshake(const PublicKey& remoteStatic, const Key& presharedKey)
    : remoteStatic_(remoteStatic), psk_(presharedKey) {}

// The peer's static key, psk, static-static cache, both timestamps and the flood time survive, so
// replay and flood checks still hold across a cleared handshake.
void Handshake::clear() {
  state_ = HandshakeState::zeroed;
  ephemeralPrivate_.clear();
  remoteEphemeral_.fill(0);
  chainingKey_.clear();
  hash_.clear();
  localIndex_ = 0;
  remoteIndex_ = 0;
}

// The steps of the handshake, with access to a Handshake's state. Each works on local
// copies and writes the Handshake only once every check has passed.
struct HandshakeAccess {
  // DH(our static private, their static public), computed once per local identity.
  static bool staticStatic(const Identity& identity, Handshake& hs) {
    // The cached result stays valid only for the local public key it was computed with; a changed
    // identity forces a new DH.
    if (hs.staticStaticValid_ && hs.staticStaticFor_ == identity.publicKey) return true;
    // An all-zero DH result stores false here, so the next call tries again instead of trusting
    // the cache.
    hs.staticStaticValid_ = crypto::dh(hs.staticStatic_, identity.privateKey, hs.remoteStatic_);
    hs.staticStaticFor_ = identity.publicKey;
    return hs.staticStaticValid_;
  }

  static HandshakeError createInitiation(const Identity& identity, Handshake& hs,
                                         uint32_t localIndex, const Key& ephemeral,
                                         const Tai64n& timestamp, MessageInitiation& out) {
    if (!identity.present) return HandshakeError::noIdentity;
    // This may fill the static-static cache before later checks fail; that cache is the one
    // Handshake field written early.
    if (!staticStatic(identity, hs)) return HandshakeError::badKey;
    MessageInitiation msg;
    msg.type.set(uint32_t(MessageType::initiation));
    msg.sender.set(localIndex);

    Key c, h, k;
    startChain(c, h, hs.remoteStatic_);
    // e
    msg.ephemeral = crypto::publicKeyOf(ephemeral);
    // Token e: the ephemeral public key goes into C through KDF1 and into H, with no DH yet.
    crypto::kdf1(c, c, bytesOf(msg.ephemeral));
    mixHash(h, bytesOf(msg.ephemeral));
    // es
    if (!mixDhKey(c, k, ephemeral, hs.remoteStatic_)) return HandshakeError::badKey;
    // s
    crypto::aeadSeal(msg.encryptedStatic.data(), k, 0, bytesOf(identity.publicKey), bytesOf(h));
    // H takes in the ciphertext, tag included, not the plaintext, so both sides hash identical
    // bytes.
    mixHash(h, bytesOf(msg.encryptedStatic));
    // ss
    crypto::kdf2(c, k, c, bytesOf(hs.staticStatic_));
    // {t}
    crypto::aeadSeal(msg.encryptedTimestamp.data(), k, 0, bytesOf(timestamp), bytesOf(h));
    mixHash(h, bytesOf(msg.encryptedTimestamp));

    // Clearing first drops any earlier handshake's secrets and indices, while keeping
    // lastSentTimestamp_ for the next timestamp check.
    hs.clear();
    hs.state_ = HandshakeState::createdInitiation;
    hs.ephemeralPrivate_ = ephemeral;
    hs.chainingKey_ = c;
    hs.hash_ = h;
    hs.localIndex_ = localIndex;
    hs.lastSentTimestamp_ = timestamp;
    out = msg;
    return HandshakeError::none;
  }

  // Our next timestamp: the wall clock, or one nanosecond past the last one sent when
  // the clock stepped back, since the peer refuses anything not newer.
  static Tai64n nextOwnTimestamp(const Handshake& hs, std::chrono::system_clock::time_point wall) {
    Tai64n timestamp = crypto::tai64n(wall);
    // Both fields are big-endian, so comparing the bytes in order gives time order, provided
    // Tai64n compares lexicographically.
    if (timestamp <= hs.lastSentTimestamp_) timestamp = nextTimestamp(hs.lastSentTimestamp_);
    return timestamp;
  }

  static HandshakeError consumeResponse(const Identity& identity, Handshake& hs,
                                        const MessageResponse& msg) {
    if (!identity.present) return HandshakeError::noIdentity;
    if (hs.state_ != HandshakeState::createdInitiation) return HandshakeError::wrongState;
    // The receiver field must equal the index we sent in our initiation, so a response to an
    // earlier initiation is refused.
    if (msg.receiver.get() != hs.localIndex_) return HandshakeError::wrongIndex;

    Key c = hs.chainingKey_, h = hs.hash_, t, k;
    // e
    crypto::kdf1(c, c, bytesOf(msg.ephemeral));
    mixHash(h, bytesOf(msg.ephemeral));
    // ee, se
    if (!mixDh(c, hs.ephemeralPrivate_, msg.ephemeral)) return HandshakeError::badKey;
    // Token se pairs our static private key with the responder's ephemeral key, matching the
    // responder's ephemeral-with-our-static DH.
    if (!mixDh(c, identity.privateKey, msg.ephemeral)) return HandshakeError::badKey;
    // psk
    crypto::kdf3(c, t, k, c, bytesOf(hs.psk_));
    mixHash(h, bytesOf(t));
    // {}
    uint8_t nothing[1];
    if (!crypto::aeadOpen(nothing, k, 0, bytesOf(msg.encryptedNothing), bytesOf(h))) {
      return HandshakeError::decryptFailed;
    }
    mixHash(h, bytesOf(msg.encryptedNothing));

    hs.state_ = HandshakeState::consumedResponse;
    // The ephemeral private key is no longer needed after ee and se, so it is erased here instead
    // of waiting for beginSession.
    hs.ephemeralPrivate_.clear();
    hs.remoteEphemeral_ = msg.ephemeral;
    hs.chainingKey_ = c;
    hs.hash_ = h;
    hs.remoteIndex_ = msg.sender.get();
    return HandshakeError::none;
  }

  static HandshakeError acceptInitiation(const Identity& identity, Handshake& hs,
                                         const OpenedInitiation& opened, TimePoint now) {
    if (!identity.present) return HandshakeError::noIdentity;
    // Guards against a caller passing the Handshake of the wrong peer.
    if (opened.initiatorStatic != hs.remoteStatic_) return HandshakeError::unknownPeer;
    if (!staticStatic(identity, hs)) return HandshakeError::badKey;

    Key c = opened.chainingKey, h = opened.hash, k;
    // ss
    crypto::kdf2(c, k, c, bytesOf(hs.staticStatic_));
    // {t}
    Tai64n timestamp{};
    if (!crypto::aeadOpen(timestamp.data(), k, 0, bytesOf(opened.encryptedTimestamp), bytesOf(h))) {
      return HandshakeError::decryptFailed;
    }
    mixHash(h, bytesOf(opened.encryptedTimestamp));
    // Equal counts as a replay: the timestamp must be strictly newer than the last one accepted.
    if (timestamp <= hs.latestTimestamp_) return HandshakeError::replay;
    // The first initiation from a peer always passes this check; later ones need
    // kInitiationMinInterval since the last accepted one.
    if (hs.lastInitiationAt_ && now - *hs.lastInitiationAt_ < kInitiationMinInterval) {
      return HandshakeError::flood;
    }

    hs.clear();
    hs.state_ = HandshakeState::consumedInitiation;
    hs.remoteEphemeral_ = opened.ephemeral;
    hs.remoteIndex_ = opened.sender;
    hs.chainingKey_ = c;
    hs.hash_ = h;
    hs.latestTimestamp_ = timestamp;
    hs.lastInitiationAt_ = now;
    return HandshakeError::none;
  }

  static HandshakeError createResponse(Handshake& hs, uint32_t localIndex, const Key& ephemeral,
                                       MessageResponse& out) {
    // If a later step fails, the state stays consumedInitiation and the peer's ephemeral key and
    // indices remain.
    if (hs.state_ != HandshakeState::consumedInitiation) return HandshakeError::wrongState;
    MessageResponse msg;
    msg.type.set(uint32_t(MessageType::response));
    msg.sender.set(localIndex);
    // Addresses the reply with the sender index learned in acceptInitiation.
    msg.receiver.set(hs.remoteIndex_);

    Key c = hs.chainingKey_, h = hs.hash_, t, k;
    // e
    msg.ephemeral = crypto::publicKeyOf(ephemeral);
    crypto::kdf1(c, c, bytesOf(msg.ephemeral));
    mixHash(h, bytesOf(msg.ephemeral));
    // ee, se
    if (!mixDh(c, ephemeral, hs.remoteEphemeral_)) return HandshakeError::badKey;
    // Token se here is our ephemeral key with the initiator's static key, the mirror of
    // consumeResponse's static-with-ephemeral DH.
    if (!mixDh(c, ephemeral, hs.remoteStatic_)) return HandshakeError::badKey;
    // psk
    crypto::kdf3(c, t, k, c, bytesOf(hs.psk_));
    mixHash(h, bytesOf(t));
    // {}
    crypto::aeadSeal(msg.encryptedNothing.data(), k, 0, Bytes(), bytesOf(h));
    mixHash(h, bytesOf(msg.encryptedNothing));

    hs.state_ = HandshakeState::createdResponse;
    hs.chainingKey_ = c;
    hs.hash_ = h;
    hs.localIndex_ = localIndex;
    out = msg;
    return HandshakeError::none;
  }

  static std::optional<Keypair> beginSession(Handshake& hs, TimePoint now) {
    // consumedResponse is reached only by the initiator and createdResponse only by the responder,
    // so the state alone tells the role.
    const bool initiator = hs.state_ == HandshakeState::consumedResponse;
    if (!initiator && hs.state_ != HandshakeState::createdResponse) return std::nullopt;
    Keypair kp;
    // (T_send_i = T_recv_r, T_recv_i = T_send_r) = KDF2(C, empty)
    if (initiator) {
      crypto::kdf2(kp.sendKey, kp.recvKey, hs.chainingKey_, Bytes());
    } else {
      // The outputs are swapped, so the responder's receive key is the initiator's send key and
      // the other way round.
      crypto::kdf2(kp.recvKey, kp.sendKey, hs.chainingKey_, Bytes());
    }
    kp.localIndex = hs.localIndex_;
    kp.remoteIndex = hs.remoteIndex_;
    kp.isInitiator = initiator;
    kp.created = now;
    // Wipes the chaining key and hash the transport keys came from; the indices were copied into
    // the Keypair first.
    hs.clear();
    return kp;
  }
};

HandshakeError createInitiation(const Identity& identity, Handshake& hs, uint32_t localIndex,
                                std::chrono::system_clock::time_point wallTime,
                                MessageInitiation& out) {
  // The timestamp is chosen from lastSentTimestamp_ before the step runs; createInitiation then
  // records it only on success.
  return HandshakeAccess::createInitiation(identity, hs, localIndex, crypto::generatePrivateKey(),
                                           HandshakeAccess::nextOwnTimestamp(hs, wallTime), out);
}

HandshakeError createInitiationWith(const Identity& identity, Handshake& hs, uint32_t localIndex,
                                    const Key& ephemeral, const Tai64n& timestamp,
                                    MessageInitiation& out) {
  return HandshakeAccess::createInitiation(identity, hs, localIndex, ephemeral, timestamp, out);
}

HandshakeError consumeResponse(const Identity& identity, Handshake& hs,
                               const MessageResponse& msg) {
  return HandshakeAccess::consumeResponse(identity, hs, msg);
}

// No Handshake is touched here: the peer is unknown until the static key has been decrypted.
HandshakeError openInitiation(const Identity& identity, const MessageInitiation& msg,
                              OpenedInitiation& out) {
  if (!identity.present) return HandshakeError::noIdentity;
  Key c, h, k;
  startChain(c, h, identity.publicKey);
  // e
  crypto::kdf1(c, c, bytesOf(msg.ephemeral));
  mixHash(h, bytesOf(msg.ephemeral));
  // es
  if (!mixDhKey(c, k, identity.privateKey, msg.ephemeral)) return HandshakeError::badKey;
  // s
  PublicKey initiatorStatic{};
  if (!crypto::aeadOpen(initiatorStatic.data(), k, 0, bytesOf(msg.encryptedStatic), bytesOf(h))) {
    return HandshakeError::decryptFailed;
  }
  mixHash(h, bytesOf(msg.encryptedStatic));

  out.initiatorStatic = initiatorStatic;
  out.sender = msg.sender.get();
  out.ephemeral = msg.ephemeral;
  out.chainingKey = c;
  out.hash = h;
  // The timestamp stays sealed because its key needs the static-static DH, and that DH is only
  // known once the peer's Handshake is found.
  out.encryptedTimestamp = msg.encryptedTimestamp;
  return HandshakeError::none;
}

HandshakeError acceptInitiation(const Identity& identity, Handshake& hs,
                                const OpenedInitiation& opened, TimePoint now) {
  return HandshakeAccess::acceptInitiation(identity, hs, opened, now);
}

HandshakeError createResponse(Handshake& hs, uint32_t localIndex, MessageResponse& out) {
  // Draws a fresh random ephemeral key for every response.
  return HandshakeAccess::createResponse(hs, localIndex, crypto::generatePrivateKey(), out);
}

HandshakeError createResponseWith(Handshake& hs, uint32_t localIndex, const Key& ephemeral,
                                  MessageResponse& out) {
  return HandshakeAccess::createResponse(hs, localIndex, ephemeral, out);
}

std::optional<Keypair> beginSession(Handshake& hs, TimePoint now) {
  return HandshakeAccess::beginSession(hs, now);
}

}  // namespace ordaline::wg
