/*
 * Computes and checks the two handshake MACs, and builds and opens cookie replies. A PeerCookie
 * gets its keys in setRemote, stamps mac1 and mac2 on each outgoing initiation or response through
 * addMacsTo, and keeps that mac1 so consumeReply can open the peer's reply with it as associated
 * data. The stored cookie then feeds mac2 until it is kCookieLifetime old. A CookieChecker does
 * the mirror work under its mutex: check verifies mac1 and, under load, mac2 against a cookie that
 * cookieFor recomputes, and makeReply seals that same cookie.
 */
#include "wg/cookie.h"

#include <cstring>

#include "wg/crypto.h"

namespace ordaline::wg {

using crypto::Bytes;
using crypto::bytesOf;

namespace {

constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

// HASH(label || public key): the mac1 key and the cookie key of a static public key.
void labelledKey(Key& out, const char (&label)[9], const PublicKey& pub) {
  // The label arrays are 9 bytes with the trailing NUL, so sizeof label - 1 hashes exactly the 8
  // label characters before the key.
  crypto::hash(out.data(),
               {Bytes(reinterpret_cast<const uint8_t*>(label), sizeof label - 1), bytesOf(pub)});
}

// Where mac1 sits in a handshake message of this size; 0 for any other size.
size_t mac1OffsetFor(size_t messageSize) {
  if (messageSize == kInitiationSize) return kInitiationMac1Offset;
  if (messageSize == kResponseSize) return kResponseMac1Offset;
  // Zero can mean "no such size" because mac1 never sits at the very start of a message.
  return 0;
}

// The span covers sizeof msg bytes from the struct's start, so the mac offsets are measured from
// the first byte of the message as it is sent.
template <class M>
std::span<uint8_t> bytesOfMessage(M& msg) {
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(&msg), sizeof msg);
}

}  // namespace

// ---- Sender ------------------------------------------------------------------------------

void PeerCookie::setRemote(const PublicKey& remoteStatic) {
  labelledKey(mac1Key_, kLabelMac1, remoteStatic);
  labelledKey(cookieKey_, kLabelCookie, remoteStatic);
  // Keys for a new peer make any cookie from the previous one useless, and the old mac1 can no
  // longer pair with a reply.
  cookie_.fill(0);
  haveCookie_ = false;
  haveSentMac1_ = false;
}

void PeerCookie::addMacs(MessageInitiation& msg, TimePoint now) {
  addMacsTo(bytesOfMessage(msg), kInitiationMac1Offset, now);
}

void PeerCookie::addMacs(MessageResponse& msg, TimePoint now) {
  addMacsTo(bytesOfMessage(msg), kResponseMac1Offset, now);
}

void PeerCookie::addMacsTo(std::span<uint8_t> message, size_t mac1Offset, TimePoint now) {
  uint8_t* mac1 = message.data() + mac1Offset;
  uint8_t* mac2 = mac1 + kMacSize;
  // mac1 must be written before mac2 is computed, because mac2 covers every byte up to and
  // including mac1.
  crypto::mac(mac1, bytesOf(mac1Key_), {message.first(mac1Offset)});
  // The copy is the associated data that consumeReply needs to open the answer to this message.
  std::memcpy(lastMac1_.data(), mac1, kMacSize);
  haveSentMac1_ = true;
  if (hasFreshCookie(now)) {
    crypto::mac(mac2, bytesOf(cookie_), {message.first(mac1Offset + kMacSize)});
  } else {
    std::memset(mac2, 0, kMacSize);
  }
}

bool PeerCookie::consumeReply(const MessageCookieReply& reply, TimePoint now) {
  if (!haveSentMac1_) return false;
  // Decrypting into a local buffer leaves cookie_ unchanged when the tag fails.
  std::array<uint8_t, kCookieSize> cookie{};
  // Using lastMac1_ as associated data means only a reply to our latest message opens; a reply to
  // an older message fails the tag.
  if (!crypto::xaeadOpen(cookie.data(), cookieKey_, reply.nonce.data(),
                         bytesOf(reply.encryptedCookie), bytesOf(lastMac1_))) {
    return false;
  }
  cookie_ = cookie;
  wipe(cookie.data(), cookie.size());
  cookieBirth_ = now;
  haveCookie_ = true;
  // One reply per message sent: a second copy of the reply is not taken.
  haveSentMac1_ = false;
  return true;
}

bool PeerCookie::hasFreshCookie(TimePoint now) const {
  return haveCookie_ && now - cookieBirth_ < kCookieLifetime;
}

// ---- Receiver ----------------------------------------------------------------------------

void CookieChecker::setLocal(const PublicKey& localStatic) {
  std::lock_guard lock(mu_);
  labelledKey(mac1Key_, kLabelMac1, localStatic);
  labelledKey(cookieKey_, kLabelCookie, localStatic);
}

MacVerdict CookieChecker::check(std::span<const uint8_t> message, const CookieSource& source,
                                bool underLoad, TimePoint now) {
  const size_t mac1Offset = mac1OffsetFor(message.size());
  // The size check runs before the lock is taken, so datagrams of any other size cost no MAC work.
  if (mac1Offset == 0) return MacVerdict::drop;
  std::lock_guard lock(mu_);

  uint8_t expected[kMacSize];
  crypto::mac(expected, bytesOf(mac1Key_), {message.first(mac1Offset)});
  if (!crypto::equal(expected, message.data() + mac1Offset, kMacSize)) return MacVerdict::drop;
  // When not under load, mac2 is not read at all, so a message with a zeroed mac2 is accepted.
  if (!underLoad) return MacVerdict::accept;

  uint8_t cookie[kCookieSize];
  cookieFor(cookie, source, now);
  crypto::mac(expected, Bytes(cookie, kCookieSize), {message.first(mac1Offset + kMacSize)});
  wipe(cookie, sizeof cookie);
  if (!crypto::equal(expected, message.data() + mac1Offset + kMacSize, kMacSize)) {
    // A correct mac1 with a wrong or stale mac2 is answered rather than dropped, so the sender can
    // get a cookie and retry.
    return MacVerdict::sendCookie;
  }
  return MacVerdict::accept;
}

bool CookieChecker::makeReply(std::span<const uint8_t> message, const CookieSource& source,
                              TimePoint now, MessageCookieReply& out) {
  const size_t mac1Offset = mac1OffsetFor(message.size());
  if (mac1Offset == 0) return false;
  std::lock_guard lock(mu_);

  MessageCookieReply reply;
  reply.type.set(uint32_t(MessageType::cookieReply));
  // The reply is addressed to the sender's own index, read little-endian from the received
  // message.
  reply.receiver.set(loadLe32(message.data() + kSenderIndexOffset));
  crypto::randomBytes(reply.nonce.data(), reply.nonce.size());
  uint8_t cookie[kCookieSize];
  cookieFor(cookie, source, now);
  crypto::xaeadSeal(reply.encryptedCookie.data(), cookieKey_, reply.nonce.data(),
                    Bytes(cookie, kCookieSize), message.subspan(mac1Offset, kMacSize));
  wipe(cookie, sizeof cookie);
  out = reply;
  return true;
}

// cookie = MAC(R, address || port), R replaced once it is 120 s old. Caller holds mu_.
void CookieChecker::cookieFor(uint8_t out[kCookieSize], const CookieSource& source, TimePoint now) {
  // The secret is made on first use and replaced once it is kCookieLifetime old, so cookies handed
  // out under the old secret stop matching mac2.
  if (!haveSecret_ || now - secretBirth_ >= kCookieLifetime) {
    crypto::randomBytes(secret_.data(), secret_.size());
    secretBirth_ = now;
    haveSecret_ = true;
  }
  // Port 51820 (0xCA6C) becomes the bytes 0xCA, 0x6C.
  const uint8_t port[2] = {uint8_t(source.port >> 8), uint8_t(source.port)};
  crypto::mac(out, bytesOf(secret_), {source.address, Bytes(port, 2)});
}

}  // namespace ordaline::wg
