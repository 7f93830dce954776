// A peer: its keys and handshake, its sessions, where it is, its timers, its staged
// packets and its counters. Every field is guarded by the device's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "wg/cookie.h"
#include "wg/endpoint.h"
#include "wg/noise.h"
#include "wg/replay.h"

namespace ordaline::wg {

class peer;

// One transport key pair in use. The keys never change once made; the counters and
// the replay window are guarded by the device's lock.
struct session {
  Keypair keys;
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  bool received = false;  // a packet arrived on it (confirms a responder's session)
  peer* owner = nullptr;
};

// Packets waiting for a session; the oldest go first when the queue is full.
class stagedQueue {
 public:
  static constexpr size_t kMaxPackets = 128;
  void push(const uint8_t* data, size_t size);
  size_t size() const { return count_; }
  // The packets in arrival order; buffers keep their storage for reuse.
  const std::vector<uint8_t>& at(size_t i) const { return slots_[(first_ + i) % kMaxPackets]; }
  void clear() {
    first_ = 0;
    count_ = 0;
  }

 private:
  std::vector<std::vector<uint8_t>> slots_ = std::vector<std::vector<uint8_t>>(kMaxPackets);
  size_t first_ = 0;
  size_t count_ = 0;
};

// A deadline of one timer; unset when no time is held.
struct peerTimer {
  std::optional<TimePoint> at;
  void arm(TimePoint when) { at = when; }
  void armIfUnset(TimePoint when) {
    if (!at) at = when;
  }
  void cancel() { at.reset(); }
  bool due(TimePoint now) const { return at && *at <= now; }
};

class peer {
 public:
  explicit peer(const PublicKey& publicKey) : hs(publicKey), cookie(publicKey) {}
  ~peer() { wipeSessions(); }

  const PublicKey& publicKey() const { return hs.remoteStatic(); }

  // Drops every session and the handshake in progress; keys are wiped.
  void wipeSessions() {
    current.reset();
    previous.reset();
    next.reset();
    hs.clear();
  }

  Handshake hs;
  PeerCookie cookie;
  std::optional<endpoint> ep;
  uint16_t keepaliveSeconds = 0;

  // The session data goes out on; the one before it (still accepted on receive); a
  // responder's new one, which becomes current once the initiator uses it.
  std::shared_ptr<session> current, previous, next;

  // Handshake pacing. handshakeIndex is our index of a pending initiation or of an
  // accepted one whose session is not yet made.
  std::optional<uint32_t> handshakeIndex;
  std::optional<TimePoint> lastInitiationSent;
  int handshakeAttempts = 0;

  // Timers (see timers.cc).
  peerTimer retransmitHandshake;
  peerTimer sendKeepalive;
  peerTimer newHandshake;
  peerTimer zeroKeyMaterial;
  peerTimer persistentKeepalive;

  stagedQueue staged;

  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  std::optional<std::chrono::system_clock::time_point> lastHandshakeWall;
};

}  // namespace ordaline::wg
