// mac1, mac2 and cookie replies: the protocol's defence against handshake floods.
//
// Sender side (one PeerCookie per peer): every handshake message we send gets
// mac1 = MAC(HASH("mac1----" || peer's static public), bytes before mac1), and
// mac2 = MAC(cookie, bytes before mac2) while we hold a cookie from the peer younger
// than 120 s (16 zero bytes otherwise). A cookie reply from the peer is accepted only
// as the answer to the last mac1 we sent.
//
// Receiver side (one CookieChecker per device): a handshake message with a wrong mac1
// is dropped before any Diffie-Hellman; under load only messages with a valid mac2
// pass and the others are answered with a cookie reply, where
// cookie = MAC(R, source address bytes || source port big-endian), R a random secret
// replaced every 120 s, sealed with XChaCha20-Poly1305 under
// HASH("cookie--" || our static public) with the answered message's mac1 as AAD.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "wg/keys.h"
#include "wg/messages.h"

namespace ordaline::wg {

// The outer source of a handshake message as the bytes a cookie is bound to: the
// address (4 bytes for IPv4, 16 for IPv6) and the UDP port.
struct CookieSource {
  std::span<const uint8_t> address;
  uint16_t port = 0;
};

// Per-peer sender state. Not synchronized: the caller serializes calls on one peer.
class PeerCookie {
 public:
  PeerCookie() = default;
  explicit PeerCookie(const PublicKey& remoteStatic) { setRemote(remoteStatic); }
  PeerCookie(const PeerCookie&) = default;
  PeerCookie& operator=(const PeerCookie&) = default;
  ~PeerCookie() { wipe(cookie_.data(), cookie_.size()); }
  // Derives the mac1 and cookie-decryption keys from the peer's static public key and
  // forgets any cookie.
  void setRemote(const PublicKey& remoteStatic);

  // Fills mac1 and mac2 of a whole handshake message (148-byte initiation or 92-byte
  // response); remembers mac1 to check a cookie reply against it.
  void addMacs(MessageInitiation& msg, TimePoint now);
  void addMacs(MessageResponse& msg, TimePoint now);

  // Opens a cookie reply from this peer and keeps the cookie, dated `now`. False (and
  // nothing changes) when no mac1 was sent since the last accepted reply or the reply
  // does not open under our last mac1.
  [[nodiscard]] bool consumeReply(const MessageCookieReply& reply, TimePoint now);

  // True while a cookie younger than 120 s is held (mac2 will be filled).
  bool hasFreshCookie(TimePoint now) const;

 private:
  void addMacsTo(std::span<uint8_t> message, size_t mac1Offset, TimePoint now);

  Key mac1Key_;
  Key cookieKey_;
  std::array<uint8_t, kCookieSize> cookie_{};
  TimePoint cookieBirth_{};
  bool haveCookie_ = false;
  Mac lastMac1_{};
  bool haveSentMac1_ = false;
};

// What to do with a received handshake message after its MACs are checked.
enum class MacVerdict {
  drop,        // mac1 wrong (or the message has the wrong size): drop silently
  accept,      // go on to the handshake
  sendCookie,  // under load without a valid mac2: answer with makeReply, do not process
};

// Per-device receiver state. Thread-safe: an internal lock guards the keys and the
// rotating secret.
class CookieChecker {
 public:
  // Derives the mac1 and cookie-encryption keys from our static public key (call again
  // when the private key changes).
  void setLocal(const PublicKey& localStatic);

  // Checks a whole received handshake message (initiation or response, by its size).
  // mac2 is checked only when `underLoad`.
  MacVerdict check(std::span<const uint8_t> message, const CookieSource& source, bool underLoad,
                   TimePoint now);

  // Makes the cookie reply to `message` (a whole initiation or response received from
  // `source`): receiver = the message's sender index, a random nonce, the sealed cookie.
  // False, and out untouched, when message is not the size of a handshake message.
  [[nodiscard]] bool makeReply(std::span<const uint8_t> message, const CookieSource& source,
                               TimePoint now, MessageCookieReply& out);

 private:
  void cookieFor(uint8_t out[kCookieSize], const CookieSource& source, TimePoint now);

  std::mutex mu_;
  Key mac1Key_;
  Key cookieKey_;
  Key secret_;
  TimePoint secretBirth_{};
  bool haveSecret_ = false;
};

}  // namespace ordaline::wg
