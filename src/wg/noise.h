// The Noise_IKpsk2 handshake, both roles, as pure functions over a per-peer
// `Handshake` state. No I/O, no clocks, no locks: the caller passes the time, picks
// the random session indices, and serializes all calls on one peer's Handshake (one
// lock per peer is enough). mac1/mac2 are not handled here; see cookie.h.
//
// Initiator                                  Responder
//   createInitiation  -- initiation (1) -->    openInitiation, then acceptInitiation
//                                              createResponse
//   consumeResponse   <-- response (2) ---     beginSession (not yet confirmed: it
//   beginSession                                 may send only after receiving data)
//
// Every function that fails leaves the Handshake exactly as it was, so a forged or
// replayed message cannot disturb a handshake in progress.
#pragma once

#include <cstdint>
#include <optional>

#include "wg/keys.h"
#include "wg/messages.h"

namespace ordaline::wg {

// Why a handshake step refused; callers drop the message (no log line per packet).
enum class HandshakeError {
  none,
  noIdentity,     // no local private key is set
  badKey,         // a Diffie-Hellman result was all zeros (low-order public key)
  decryptFailed,  // an AEAD tag did not match (wrong keys, tampered bytes, wrong psk)
  replay,         // initiation timestamp not newer than the last accepted one
  flood,          // initiation sooner than 20 ms after the last accepted one
  wrongState,     // message not expected in the handshake's current state
  wrongIndex,     // response not addressed to our pending initiation
  unknownPeer,    // initiation from a static key we have no peer for
};

// Plain-words name of an error, for counters and error lines.
const char* handshakeErrorText(HandshakeError e);

enum class HandshakeState {
  zeroed,              // nothing in progress
  createdInitiation,   // initiator: initiation sent, waiting for the response
  consumedInitiation,  // responder: initiation accepted, response not yet made
  createdResponse,     // responder: response made, keys ready
  consumedResponse,    // initiator: response accepted, keys ready
};

// The local identity made from a private key; `present` is false for an all-zero key.
Identity identityFromPrivate(const Key& privateKey);

// One peer's handshake state. Holds the remote static public key, the pre-shared key
// (all zeros when none), the precomputed static-static DH (recomputed when the local
// identity changes), the newest timestamp and time of the last initiation accepted
// from the peer, and the transient state of a handshake in progress (ephemeral key,
// chaining key, hash), which is erased by beginSession and clear().
class Handshake {
 public:
  explicit Handshake(const PublicKey& remoteStatic, const Key& presharedKey = Key());

  const PublicKey& remoteStatic() const { return remoteStatic_; }
  void setPresharedKey(const Key& psk) { psk_ = psk; }
  const Key& presharedKey() const { return psk_; }

  HandshakeState state() const { return state_; }
  // Our index of the handshake in progress (valid from createInitiation /
  // createResponse on), and the peer's (from acceptInitiation / consumeResponse on).
  uint32_t localIndex() const { return localIndex_; }
  uint32_t remoteIndex() const { return remoteIndex_; }

  // Abandons a handshake in progress and erases its secrets; keeps the peer's keys,
  // last timestamp and flood time.
  void clear();

 private:
  friend struct HandshakeAccess;

  PublicKey remoteStatic_;
  Key psk_;
  // DH(our static private, their static public); empty until computed for ownPublic_.
  Key staticStatic_;
  PublicKey staticStaticFor_{};
  bool staticStaticValid_ = false;

  HandshakeState state_ = HandshakeState::zeroed;
  Key ephemeralPrivate_;
  PublicKey remoteEphemeral_{};
  Key chainingKey_;
  Key hash_;
  uint32_t localIndex_ = 0;
  uint32_t remoteIndex_ = 0;

  Tai64n latestTimestamp_{};                   // newest timestamp accepted from the peer
  std::optional<TimePoint> lastInitiationAt_;  // when we last accepted one (flood check)
  Tai64n lastSentTimestamp_{};                 // ours, kept strictly increasing
};

// A transport key pair produced by a completed handshake. Counters and the replay
// window belong to the caller's session object.
struct Keypair {
  Key sendKey;
  Key recvKey;
  uint32_t localIndex = 0;   // receivers address data to us with this index
  uint32_t remoteIndex = 0;  // we address data to the peer with this index
  bool isInitiator = false;  // the responder must not send until it has received
  TimePoint created{};
};

// ---- Initiator -------------------------------------------------------------------------
// Makes an initiation message (mac1/mac2 left zero) with a fresh ephemeral key and
// enters createdInitiation, replacing any handshake in progress. `wallTime` gives the
// TAI64N timestamp; if it is not after the previous one sent on this Handshake (clock
// stepped back) the previous plus one nanosecond is used. Errors: noIdentity, badKey.
HandshakeError createInitiation(const Identity& identity, Handshake& hs, uint32_t localIndex,
                                std::chrono::system_clock::time_point wallTime,
                                MessageInitiation& out);

// Consumes the response to our pending initiation (the caller found `hs` by the
// message's receiver index). On success the state is consumedResponse and
// beginSession may be called. Errors: noIdentity, wrongState, wrongIndex, badKey,
// decryptFailed.
HandshakeError consumeResponse(const Identity& identity, Handshake& hs, const MessageResponse& msg);

// ---- Responder -------------------------------------------------------------------------
// The first half of consuming an initiation: opens the initiator's static key (tokens
// e, es), which tells the caller which peer sent it. Holds secrets; wiped on destruction.
struct OpenedInitiation {
  PublicKey initiatorStatic{};
  // Internal state carried to acceptInitiation.
  uint32_t sender = 0;
  PublicKey ephemeral{};
  Key chainingKey;
  Key hash;
  std::array<uint8_t, kTimestampSize + kAeadTagSize> encryptedTimestamp{};
};

// Errors: noIdentity, badKey, decryptFailed.
HandshakeError openInitiation(const Identity& identity, const MessageInitiation& msg,
                              OpenedInitiation& out);

// The second half (tokens s, ss, timestamp): `hs` is the Handshake of the peer whose
// remote static key equals opened.initiatorStatic (the caller looked it up; an unknown
// key is dropped by the caller). Checks the timestamp is newer than the last accepted
// one and that `now` is at least 20 ms after the last accepted initiation. On success
// the state is consumedInitiation (replacing any handshake in progress), the timestamp
// and `now` are recorded. Errors: noIdentity, badKey, decryptFailed, replay, flood.
HandshakeError acceptInitiation(const Identity& identity, Handshake& hs,
                                const OpenedInitiation& opened, TimePoint now);

// Both halves in one call: lookup(const PublicKey&) returns the Handshake* of the peer
// with that static key, or nullptr (unknownPeer). On success *peerOut is that Handshake.
template <class Lookup>
HandshakeError consumeInitiation(const Identity& identity, const MessageInitiation& msg,
                                 Lookup&& lookup, TimePoint now, Handshake** peerOut) {
  OpenedInitiation opened;
  if (auto e = openInitiation(identity, msg, opened); e != HandshakeError::none) return e;
  Handshake* hs = lookup(opened.initiatorStatic);
  if (hs == nullptr) return HandshakeError::unknownPeer;
  if (auto e = acceptInitiation(identity, *hs, opened, now); e != HandshakeError::none) return e;
  if (peerOut != nullptr) *peerOut = hs;
  return HandshakeError::none;
}

// Makes the response (mac1/mac2 left zero) with a fresh ephemeral key (tokens e, ee,
// se, psk). Requires consumedInitiation; the state becomes createdResponse. Errors:
// wrongState, badKey.
HandshakeError createResponse(Handshake& hs, uint32_t localIndex, MessageResponse& out);

// ---- Deterministic forms ------------------------------------------------------------------
// The same steps with the ephemeral private key (and the initiation's timestamp) given
// by the caller instead of drawn at random, for known-answer tests. The ephemeral key
// must be fresh and random in real use.
HandshakeError createInitiationWith(const Identity& identity, Handshake& hs, uint32_t localIndex,
                                    const Key& ephemeral, const Tai64n& timestamp,
                                    MessageInitiation& out);
HandshakeError createResponseWith(Handshake& hs, uint32_t localIndex, const Key& ephemeral,
                                  MessageResponse& out);

// ---- Both ------------------------------------------------------------------------------
// Derives the transport keys from a completed handshake (state createdResponse or
// consumedResponse), then erases the handshake's ephemeral key, chaining key and hash
// and returns to zeroed. std::nullopt in any other state.
std::optional<Keypair> beginSession(Handshake& hs, TimePoint now);

}  // namespace ordaline::wg
