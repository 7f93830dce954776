// The protocol's timers, per peer, as deadlines checked on every tick:
//
//   retransmitHandshake  no response Rekey-Timeout (5 s, plus up to 333 ms of jitter)
//                        after an initiation: send it again; after Rekey-Attempt-Time
//                        (90 s, 18 tries) give up and drop the staged packets.
//   sendKeepalive        data received and nothing sent for Keepalive-Timeout (10 s):
//                        send a keepalive so the sender knows the path works.
//   newHandshake         data sent and nothing received for Keepalive-Timeout +
//                        Rekey-Timeout (15 s): start a new handshake.
//   zeroKeyMaterial      no new session for 3 x Reject-After-Time (540 s): erase
//                        every key of the peer.
//   persistentKeepalive  every N seconds of silence (when configured): a keepalive,
//                        so state in NATs and firewalls on the path stays open.
//
// Rekey after time or messages, and refusing a session past Reject-After-Time or
// Reject-After-Messages, are checked where packets are sent and received (send.cc,
// receive.cc). Events come in as timer*Locked calls; expiries go out in the tick.
#include "wg/crypto.h"
#include "wg/device.h"

namespace ordaline::wg {

// ---- Events -----------------------------------------------------------------------------

// Data (not a keepalive) went out.
void device::timerDataSentLocked(peer& p, TimePoint t) {
  p.newHandshake.armIfUnset(t + kKeepaliveTimeout + kRekeyTimeout);
}

// Data (not a keepalive) came in.
void device::timerDataReceivedLocked(peer& p, TimePoint t) {
  p.sendKeepalive.armIfUnset(t + kKeepaliveTimeout);
}

// Any authenticated packet went out: it already tells the peer we are here.
void device::timerAnyAuthenticatedSentLocked(peer& p, TimePoint) {
  p.sendKeepalive.cancel();
}

// Any authenticated packet came in: the path works.
void device::timerAnyAuthenticatedReceivedLocked(peer& p, TimePoint) {
  p.newHandshake.cancel();
}

// Any authenticated packet in either direction restarts the persistent keepalive.
void device::timerTraversalLocked(peer& p, TimePoint t) {
  if (p.keepaliveSeconds != 0) {
    p.persistentKeepalive.arm(t + std::chrono::seconds(p.keepaliveSeconds));
  }
}

void device::timerHandshakeInitiatedLocked(peer& p, TimePoint t) {
  auto jitter = std::chrono::milliseconds(
      crypto::randomUniform(static_cast<uint32_t>(kRekeyTimeoutJitterMax.count()) + 1));
  p.retransmitHandshake.arm(t + kRekeyTimeout + jitter);
}

void device::timerHandshakeCompleteLocked(peer& p, TimePoint) {
  p.retransmitHandshake.cancel();
  p.handshakeAttempts = 0;
  p.lastHandshakeWall = clock_->wallNow();
}

void device::timerSessionDerivedLocked(peer& p, TimePoint t) {
  p.zeroKeyMaterial.arm(t + kKeyZeroAfterTime);
}

// ---- Expiries ----------------------------------------------------------------------------

namespace {

bool fire(peerTimer& timer, TimePoint t) {
  if (!timer.due(t)) return false;
  timer.cancel();
  return true;
}

}  // namespace

bool device::tickTimersLocked(TimePoint t) {
  bool fired = false;
  for (auto& owned : peers_) {
    peer& p = *owned;
    if (fire(p.retransmitHandshake, t)) {
      fired = true;
      if (p.handshakeAttempts >= kMaxHandshakeAttempts) {
        // Give up: the staged packets go, and the keys follow later.
        drops_.stagedDropped += p.staged.size();
        p.staged.clear();
        p.sendKeepalive.cancel();
        dropHandshakeIndexLocked(p);
        p.hs.clear();
        p.lastInitiationSent.reset();
        p.zeroKeyMaterial.armIfUnset(t + kKeyZeroAfterTime);
      } else {
        p.handshakeAttempts++;
        startHandshakeLocked(p, t, true);
      }
    }
    if (fire(p.sendKeepalive, t)) {
      fired = true;
      sendKeepaliveLocked(p, t);
    }
    if (fire(p.newHandshake, t)) {
      fired = true;
      startHandshakeLocked(p, t, false);
    }
    if (fire(p.zeroKeyMaterial, t)) {
      fired = true;
      dropHandshakeIndexLocked(p);
      dropSessionLocked(p.current);
      dropSessionLocked(p.previous);
      dropSessionLocked(p.next);
      p.hs.clear();
    }
    if (fire(p.persistentKeepalive, t) && p.keepaliveSeconds != 0) {
      fired = true;
      sendKeepaliveLocked(p, t);
    }
  }
  return fired;
}

}  // namespace ordaline::wg
