// From the TUN to the network: a batch of packets is read, each is given to the peer
// whose allowed IPs hold its destination and numbered on that peer's session under
// the lock; encryption and the batched send run outside it. Packets for a peer without
// a session wait in its staged queue while a handshake runs.
#include <cstring>

#include "wg/batch.h"
#include "wg/crypto.h"
#include "wg/device.h"

namespace ordaline::wg {
namespace {

// Pads the plain packet at buf + 16 (in place), seals it and writes the header;
// returns the size of the datagram.
size_t sealData(const session& s, uint64_t counter, uint8_t* buf, size_t plainSize, size_t mtu) {
  uint8_t* plain = buf + kDataHeaderSize;
  size_t padded = plainSize + paddingFor(plainSize, mtu);
  std::memset(plain + plainSize, 0, padded - plainSize);
  writeDataHeader(buf, s.keys.remoteIndex, counter);
  crypto::aeadSeal(plain, s.keys.sendKey, counter, crypto::Bytes(plain, padded), {});
  return kDataHeaderSize + padded + kAeadTagSize;
}

}  // namespace

bool device::readFromTun(txBatch& b) {
  int n = tun_->readPackets(b.plain, b.plainCapacity(), b.size, kBatchPackets);
  if (n <= 0) {
    if (n < 0 && !stopping_ && threaded_) {
      log_("reading from the TUN interface failed; no more packets are sent");
      stopping_ = true;  // the TUN thread ends; close() stops the rest
    }
    return false;
  }
  b.count = 0;
  {
    std::lock_guard lock(mu_);
    if (!up_) return true;
    TimePoint t = now();
    for (int i = 0; i < n; i++) {
      peer* p = allowed_.lookupPacket(b.plain[i], b.size[i], false);
      if (p == nullptr || !p->ep) {
        drops_.noRoute++;
        continue;
      }
      session* s = sendableSessionLocked(*p, t);
      if (s == nullptr) {
        p->staged.push(b.plain[i], b.size[i]);
        startHandshakeLocked(*p, t, false);
        continue;
      }
      int k = b.count++;
      b.which[k] = i;
      b.sess[k] = p->current;
      b.counter[k] = s->sendCounter++;
      b.out[k].ep = *p->ep;
      // Counted as the datagram that leaves: header, padded packet, tag.
      p->txBytes += kDataHeaderSize + b.size[i] + paddingFor(b.size[i], mtu_) + kAeadTagSize;
      timerAnyAuthenticatedSentLocked(*p, t);
      timerTraversalLocked(*p, t);
      timerDataSentLocked(*p, t);
    }
  }
  for (int k = 0; k < b.count; k++) {
    int i = b.which[k];
    b.out[k].data = b.buf[i];
    b.out[k].size = sealData(*b.sess[k], b.counter[k], b.buf[i], b.size[i], mtu_);
  }
  {
    std::shared_lock bl(bindMu_);
    if (b.count > 0) bind_->send(b.out, b.count);
  }
  for (int k = 0; k < b.count; k++) b.sess[k].reset();
  return true;
}

// The current session when it may still carry data; it also starts a new handshake
// when the session is due for one (the initiator re-keys).
session* device::sendableSessionLocked(peer& p, TimePoint t) {
  session* s = p.current.get();
  if (s == nullptr) return nullptr;
  auto age = t - s->keys.created;
  if (age >= kRejectAfterTime || s->sendCounter >= kRejectAfterMessages) return nullptr;
  if (s->keys.isInitiator && (age >= kRekeyAfterTime || s->sendCounter >= kRekeyAfterMessages)) {
    startHandshakeLocked(p, t, false);
  }
  return s;
}

void device::startHandshakeLocked(peer& p, TimePoint t, bool isRetry) {
  if (!identity_.present || !p.ep || !up_) return;
  // One initiation per Rekey-Timeout; the retransmit timer sends the retries.
  if (!isRetry && p.lastInitiationSent && t - *p.lastInitiationSent < kRekeyTimeout) return;
  if (!isRetry) p.handshakeAttempts = 0;
  dropHandshakeIndexLocked(p);
  uint32_t index = newIndexLocked(&p);
  MessageInitiation m;
  if (createInitiation(identity_, p.hs, index, clock_->wallNow(), m) != HandshakeError::none) {
    indices_.erase(index);
    return;
  }
  p.handshakeIndex = index;
  p.cookie.addMacs(m, t);
  sendLocked(*p.ep, reinterpret_cast<const uint8_t*>(&m), sizeof m);
  p.txBytes += sizeof m;  // handshake messages count as traffic, as peers count them
  p.lastInitiationSent = t;
  timerAnyAuthenticatedSentLocked(p, t);
  timerTraversalLocked(p, t);
  timerHandshakeInitiatedLocked(p, t);
}

void device::sendKeepaliveLocked(peer& p, TimePoint t) {
  session* s = sendableSessionLocked(p, t);
  if (s == nullptr || !p.ep) {
    startHandshakeLocked(p, t, false);
    return;
  }
  sendPlainLocked(p, *s, nullptr, 0, t);
}

// Encrypts and sends one packet on the lock holder's thread (keepalives, staged
// packets); the bulk path is readFromTun.
void device::sendPlainLocked(peer& p, session& s, const uint8_t* plain, size_t size, TimePoint t) {
  uint8_t buf[kDataHeaderSize + 65535 + kPaddingMultiple + kAeadTagSize];
  if (size > 65535) return;
  if (size > 0) std::memcpy(buf + kDataHeaderSize, plain, size);
  size_t total = sealData(s, s.sendCounter++, buf, size, mtu_);
  sendLocked(*p.ep, buf, total);
  p.txBytes += total;
  timerAnyAuthenticatedSentLocked(p, t);
  timerTraversalLocked(p, t);
  if (size > 0) timerDataSentLocked(p, t);
}

void device::flushStagedLocked(peer& p, TimePoint t) {
  session* s = sendableSessionLocked(p, t);
  if (s == nullptr || !p.ep) return;
  for (size_t i = 0; i < p.staged.size(); i++) {
    const auto& pkt = p.staged.at(i);
    sendPlainLocked(p, *s, pkt.data(), pkt.size(), t);
  }
  p.staged.clear();
}

void stagedQueue::push(const uint8_t* data, size_t size) {
  if (count_ == kMaxPackets) {  // full: the oldest goes
    first_ = (first_ + 1) % kMaxPackets;
    count_--;
  }
  std::vector<uint8_t>& slot = slots_[(first_ + count_) % kMaxPackets];
  slot.assign(data, data + size);  // reuses the slot's storage once it has grown
  count_++;
}

}  // namespace ordaline::wg
