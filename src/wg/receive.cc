// From the network to the TUN. A batch of datagrams is sorted by message type:
// handshake messages are handled one by one under the lock; data messages are matched
// to their session under the lock, decrypted outside it, then checked (replay window,
// inner source against the peer's allowed IPs) under the lock again, and the packets
// that pass are written to the TUN as one batch. Every drop is counted, never logged.
#include <cstring>

#include "wg/batch.h"
#include "wg/crypto.h"
#include "wg/device.h"

namespace ordaline::wg {
namespace {

// Under load only handshake messages with a valid mac2 are processed; the device
// counts as under load while more than this many arrived within one second.
constexpr uint32_t kHandshakesPerSecondUnderLoad = 256;
constexpr auto kLoadWindow = std::chrono::seconds(1);

enum class kind { initiation, response, cookieReply, data, malformed };

kind classify(const datagram& d) {
  if (d.truncated || d.size < 4) return kind::malformed;
  switch (messageTypeOf(d.data)) {
    case uint32_t(MessageType::initiation):
      return d.size == kInitiationSize ? kind::initiation : kind::malformed;
    case uint32_t(MessageType::response):
      return d.size == kResponseSize ? kind::response : kind::malformed;
    case uint32_t(MessageType::cookieReply):
      return d.size == kCookieReplySize ? kind::cookieReply : kind::malformed;
    case uint32_t(MessageType::data):
      return d.size >= kDataMinSize ? kind::data : kind::malformed;
    default:
      return kind::malformed;
  }
}

// The length an IP packet claims, or 0 when the bytes are not one.
size_t ipPacketLength(const uint8_t* p, size_t size) {
  if (size >= 20 && (p[0] >> 4) == 4) return size_t(p[2]) << 8 | p[3];
  if (size >= 40 && (p[0] >> 4) == 6) return 40 + (size_t(p[4]) << 8 | p[5]);
  return 0;
}

CookieSource cookieSourceOf(const endpoint& from) {
  if (from.is6()) {
    return {std::span<const uint8_t>(from.addr.v6.sin6_addr.s6_addr, 16), from.port()};
  }
  return {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&from.addr.v4.sin_addr), 4),
          from.port()};
}

}  // namespace

bool device::receiveFromUdp(rxBatch& b) {
  b.reset();
  int n;
  {
    std::shared_lock bl(bindMu_);
    n = bind_->receive(b.in, kBatchPackets);
  }
  if (n <= 0) return false;
  TimePoint t = now();
  b.dataCount = 0;
  bool sawHandshake = false;
  for (int i = 0; i < n; i++) {
    switch (classify(b.in[i])) {
      case kind::data:
        b.which[b.dataCount++] = i;
        break;
      case kind::malformed: {
        std::lock_guard lock(mu_);
        drops_.malformed++;
        break;
      }
      default:
        sawHandshake = true;
        break;
    }
  }
  if (sawHandshake) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; i++) {
      kind k = classify(b.in[i]);
      if (k == kind::initiation || k == kind::response || k == kind::cookieReply) {
        handleHandshakeLocked(b.in[i].data, b.in[i].size, b.in[i].ep, t);
      }
    }
  }
  if (b.dataCount > 0) receiveDataBatch(b, t);
  return true;
}

// ---- Handshake messages ------------------------------------------------------------------

bool device::underLoadLocked(TimePoint t) {
  if (t - loadWindowStart_ >= kLoadWindow) {
    loadWindowStart_ = t;
    handshakesInWindow_ = 0;
  }
  if (++handshakesInWindow_ > kHandshakesPerSecondUnderLoad) underLoadUntil_ = t + kLoadWindow;
  return t < underLoadUntil_;
}

void device::handleHandshakeLocked(uint8_t* data, size_t size, const endpoint& from, TimePoint t) {
  if (!up_) return;
  if (messageTypeOf(data) == uint32_t(MessageType::cookieReply)) {
    handleCookieReplyLocked(data, t);
    return;
  }
  if (!identity_.present) return;
  CookieSource src = cookieSourceOf(from);
  std::span<const uint8_t> msg(data, size);
  switch (cookieChecker_.check(msg, src, underLoadLocked(t), t)) {
    case MacVerdict::drop:
      drops_.badMac++;
      return;
    case MacVerdict::sendCookie: {
      MessageCookieReply reply;
      if (cookieChecker_.makeReply(msg, src, t, reply)) {
        sendLocked(from, reinterpret_cast<const uint8_t*>(&reply), sizeof reply);
      }
      return;
    }
    case MacVerdict::accept:
      break;
  }
  if (size == kInitiationSize) {
    handleInitiationLocked(data, from, t);
  } else {
    handleResponseLocked(data, from, t);
  }
}

void device::handleInitiationLocked(const uint8_t* data, const endpoint& from, TimePoint t) {
  MessageInitiation m;
  std::memcpy(&m, data, sizeof m);
  Handshake* hs = nullptr;
  auto lookup = [&](const PublicKey& key) -> Handshake* {
    peer* p = findPeerLocked(key);
    return p == nullptr ? nullptr : &p->hs;
  };
  if (consumeInitiation(identity_, m, lookup, t, &hs) != HandshakeError::none) {
    drops_.handshakeRefused++;
    return;
  }
  peer& p = *findPeerLocked(hs->remoteStatic());
  p.ep = from;  // roaming: the initiation is authenticated
  // Our own pending initiation, if any, is superseded by the peer's.
  dropHandshakeIndexLocked(p);
  uint32_t index = newIndexLocked(&p);
  MessageResponse r;
  if (createResponse(p.hs, index, r) != HandshakeError::none) {
    indices_.erase(index);
    drops_.handshakeRefused++;
    return;
  }
  auto keys = beginSession(p.hs, t);
  if (!keys) {
    indices_.erase(index);
    return;
  }
  p.cookie.addMacs(r, t);
  // A responder's session waits in `next` until the initiator's first packet on it.
  dropSessionLocked(p.next);
  p.next = std::make_shared<session>();
  p.next->keys = std::move(*keys);
  p.next->owner = &p;
  sendLocked(from, reinterpret_cast<const uint8_t*>(&r), sizeof r);
  p.rxBytes += kInitiationSize;
  p.txBytes += sizeof r;
  timerAnyAuthenticatedReceivedLocked(p, t);
  timerAnyAuthenticatedSentLocked(p, t);
  timerTraversalLocked(p, t);
  timerSessionDerivedLocked(p, t);
}

void device::handleResponseLocked(const uint8_t* data, const endpoint& from, TimePoint t) {
  MessageResponse m;
  std::memcpy(&m, data, sizeof m);
  auto it = indices_.find(m.receiver.get());
  if (it == indices_.end()) {
    drops_.unknownIndex++;
    return;
  }
  peer& p = *it->second;
  if (p.handshakeIndex != m.receiver.get() ||
      consumeResponse(identity_, p.hs, m) != HandshakeError::none) {
    drops_.handshakeRefused++;
    return;
  }
  auto keys = beginSession(p.hs, t);
  if (!keys) return;
  p.handshakeIndex.reset();  // the index now names the session
  dropSessionLocked(p.previous);
  p.previous = std::move(p.current);
  p.current = std::make_shared<session>();
  p.current->keys = std::move(*keys);
  p.current->owner = &p;
  p.ep = from;
  p.rxBytes += kResponseSize;
  timerAnyAuthenticatedReceivedLocked(p, t);
  timerTraversalLocked(p, t);
  timerHandshakeCompleteLocked(p, t);
  timerSessionDerivedLocked(p, t);
  // The responder may send only once it hears from us on the new session.
  if (p.staged.size() > 0) {
    flushStagedLocked(p, t);
  } else {
    sendKeepaliveLocked(p, t);
  }
}

void device::handleCookieReplyLocked(const uint8_t* data, TimePoint t) {
  MessageCookieReply m;
  std::memcpy(&m, data, sizeof m);
  auto it = indices_.find(m.receiver.get());
  if (it == indices_.end() || !it->second->cookie.consumeReply(m, t)) drops_.badMac++;
}

// ---- Data messages ---------------------------------------------------------------------------

void device::receiveDataBatch(rxBatch& b, TimePoint t) {
  // 1. Find each message's session.
  {
    std::lock_guard lock(mu_);
    for (int k = 0; k < b.dataCount; k++) {
      b.opened[k] = false;
      b.sess[k].reset();
      if (!up_) continue;
      const uint8_t* d = b.in[b.which[k]].data;
      uint32_t receiver = loadLe32(d + 4);
      auto it = indices_.find(receiver);
      if (it == indices_.end()) {
        drops_.unknownIndex++;
        continue;
      }
      peer& p = *it->second;
      for (auto* slot : {&p.current, &p.previous, &p.next}) {
        if (*slot && (*slot)->keys.localIndex == receiver) b.sess[k] = *slot;
      }
      if (!b.sess[k]) {
        drops_.unknownIndex++;
        continue;
      }
      if (t - b.sess[k]->keys.created >= kRejectAfterTime) {
        drops_.stale++;
        b.sess[k].reset();
      }
    }
  }
  // 2. Decrypt outside the lock, in place.
  for (int k = 0; k < b.dataCount; k++) {
    if (!b.sess[k]) continue;
    datagram& d = b.in[b.which[k]];
    uint8_t* sealed = d.data + kDataHeaderSize;
    size_t sealedSize = d.size - kDataHeaderSize;
    uint64_t counter = loadLe64(d.data + 8);
    b.opened[k] = crypto::aeadOpen(sealed, b.sess[k]->keys.recvKey, counter,
                                   crypto::Bytes(sealed, sealedSize), {});
  }
  // 3. Check and account under the lock; collect the packets for the TUN.
  b.tunCount = 0;
  {
    std::lock_guard lock(mu_);
    for (int k = 0; k < b.dataCount; k++) {
      if (!b.sess[k]) continue;
      session& s = *b.sess[k];
      datagram& d = b.in[b.which[k]];
      if (!b.opened[k]) {
        drops_.forged++;
        continue;
      }
      peer* p = s.owner;
      if (p == nullptr) continue;  // removed while we decrypted
      if (!s.replay.accept(loadLe64(d.data + 8))) {
        drops_.replayed++;
        continue;
      }
      if (!s.received) {
        s.received = true;
        if (p->next.get() == &s) {  // the initiator confirmed our session
          dropSessionLocked(p->previous);
          p->previous = std::move(p->current);
          p->current = std::move(p->next);
          timerHandshakeCompleteLocked(*p, t);
          flushStagedLocked(*p, t);
        }
      }
      if (p->ep != d.ep) p->ep = d.ep;  // roaming
      p->rxBytes += d.size;
      timerAnyAuthenticatedReceivedLocked(*p, t);
      timerTraversalLocked(*p, t);
      if (s.keys.isInitiator && t - s.keys.created >= kRekeyOnReceiveAge &&
          p->current.get() == &s) {
        startHandshakeLocked(*p, t, false);
      }
      size_t plainSize = d.size - kDataHeaderSize - kAeadTagSize;
      if (plainSize == 0) continue;  // a keepalive
      timerDataReceivedLocked(*p, t);
      const uint8_t* plain = d.data + kDataHeaderSize;
      size_t length = ipPacketLength(plain, plainSize);
      if (length == 0 || length > plainSize) {
        drops_.invalidPacket++;
        continue;
      }
      if (allowed_.lookupPacket(plain, length, true) != p) {
        drops_.sourceRefused++;
        continue;
      }
      b.tunPacket[b.tunCount] = plain;
      b.tunSize[b.tunCount] = length;
      b.tunCount++;
    }
  }
  for (int k = 0; k < b.dataCount; k++) b.sess[k].reset();
  if (b.tunCount > 0) tun_->writePackets(b.tunPacket, b.tunSize, b.tunCount);
}

}  // namespace ordaline::wg
