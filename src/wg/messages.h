// Wire formats and protocol constants. Every message starts with one type byte and
// three reserved zero bytes, which read together as a little-endian 32-bit type;
// all integers on the wire are little-endian. The message structs are made only of
// byte arrays, so they have no padding, alignment 1 and exactly the wire size: a
// received datagram of the right size can be copied into one with memcpy, and the
// bytes of a struct are the bytes to send.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "wg/keys.h"

namespace ordaline::wg {

// ---- Time -------------------------------------------------------------------------
// Every function of the protocol core takes the current time from its caller, so unit
// tests drive time. Protocol timing uses the steady clock; only the TAI64N timestamp
// of an initiation comes from the wall clock.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using namespace std::chrono_literals;

// ---- Sizes of primitives ------------------------------------------------------------
constexpr size_t kHashSize = 32;       // BLAKE2s-256 output, bytes
constexpr size_t kMacSize = 16;        // keyed BLAKE2s output (mac1, mac2, cookie), bytes
constexpr size_t kAeadTagSize = 16;    // Poly1305 tag, bytes
constexpr size_t kXNonceSize = 24;     // XChaCha20-Poly1305 nonce, bytes
constexpr size_t kTimestampSize = 12;  // TAI64N, bytes
constexpr size_t kCookieSize = kMacSize;

using Tai64n = std::array<uint8_t, kTimestampSize>;
using Mac = std::array<uint8_t, kMacSize>;

// ---- Message types --------------------------------------------------------------------
enum class MessageType : uint32_t {
  initiation = 1,
  response = 2,
  cookieReply = 3,
  data = 4,
};

// ---- Little-endian fields -------------------------------------------------------------
struct Le32 {
  std::array<uint8_t, 4> b{};
  uint32_t get() const {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  void set(uint32_t v) {
    for (size_t i = 0; i < 4; i++) b[i] = uint8_t(v >> (8 * i));
  }
};

struct Le64 {
  std::array<uint8_t, 8> b{};
  uint64_t get() const {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) v |= uint64_t(b[i]) << (8 * i);
    return v;
  }
  void set(uint64_t v) {
    for (size_t i = 0; i < 8; i++) b[i] = uint8_t(v >> (8 * i));
  }
};

inline uint32_t loadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void storeLe32(uint8_t* p, uint32_t v) {
  for (size_t i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t loadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
inline void storeLe64(uint8_t* p, uint64_t v) {
  for (size_t i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// The type word of a message (type byte plus three reserved zero bytes). A datagram
// whose first four bytes are not exactly one of the four types is not a message.
inline uint32_t messageTypeOf(const uint8_t* datagram) {
  return loadLe32(datagram);
}

// ---- Handshake initiation (type 1, 148 bytes) ----------------------------------------
struct MessageInitiation {
  Le32 type;              // 1
  Le32 sender;            // initiator's index
  PublicKey ephemeral{};  // E_pub_i
  std::array<uint8_t, kKeySize + kAeadTagSize> encryptedStatic{};
  std::array<uint8_t, kTimestampSize + kAeadTagSize> encryptedTimestamp{};
  Mac mac1{};
  Mac mac2{};
};

// ---- Handshake response (type 2, 92 bytes) --------------------------------------------
struct MessageResponse {
  Le32 type;              // 2
  Le32 sender;            // responder's index
  Le32 receiver;          // the initiation's sender index
  PublicKey ephemeral{};  // E_pub_r
  std::array<uint8_t, kAeadTagSize> encryptedNothing{};
  Mac mac1{};
  Mac mac2{};
};

// ---- Cookie reply (type 3, 64 bytes) ----------------------------------------------------
struct MessageCookieReply {
  Le32 type;      // 3
  Le32 receiver;  // sender index of the message answered
  std::array<uint8_t, kXNonceSize> nonce{};
  std::array<uint8_t, kCookieSize + kAeadTagSize> encryptedCookie{};
};

// ---- Transport data (type 4, 16 + n bytes) ----------------------------------------------
// The header; the encrypted packet (plain packet padded to a multiple of 16, then the
// 16-byte tag) follows it in the same datagram.
struct MessageDataHeader {
  Le32 type;      // 4
  Le32 receiver;  // index chosen by the receiver
  Le64 counter;   // nonce counter of this key
};

constexpr size_t kInitiationSize = 148;  // bytes
constexpr size_t kResponseSize = 92;     // bytes
constexpr size_t kCookieReplySize = 64;  // bytes
constexpr size_t kDataHeaderSize = 16;   // bytes before the encrypted packet
constexpr size_t kDataMinSize = kDataHeaderSize + kAeadTagSize;  // a keepalive, 32 bytes
constexpr size_t kPaddingMultiple = 16;  // plain packets are zero-padded to this, bytes

static_assert(sizeof(MessageInitiation) == kInitiationSize);
static_assert(sizeof(MessageResponse) == kResponseSize);
static_assert(sizeof(MessageCookieReply) == kCookieReplySize);
static_assert(sizeof(MessageDataHeader) == kDataHeaderSize);
static_assert(alignof(MessageInitiation) == 1 && alignof(MessageResponse) == 1);

// Offsets of mac1 and mac2 in a handshake message (initiation or response): mac1 covers
// every byte before it, mac2 every byte before mac2.
constexpr size_t kInitiationMac1Offset = kInitiationSize - 2 * kMacSize;  // 116
constexpr size_t kResponseMac1Offset = kResponseSize - 2 * kMacSize;      // 60
constexpr size_t kSenderIndexOffset = 4;  // both handshake messages carry it here

// Writes the header of a transport data message at p (16 bytes).
inline void writeDataHeader(uint8_t* p, uint32_t receiver, uint64_t counter) {
  storeLe32(p, uint32_t(MessageType::data));
  storeLe32(p + 4, receiver);
  storeLe64(p + 8, counter);
}

// Bytes of padding to add to a plain packet of `length` bytes so that it reaches a
// multiple of 16 without passing `mtu`.
inline size_t paddingFor(size_t length, size_t mtu) {
  size_t padded = (length + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (padded > mtu) padded = mtu > length ? mtu : length;
  return padded - length;
}

// ---- Protocol constants -----------------------------------------------------------------
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
// 2^64 - 2^13 - 1: the last counters are never used, so the replay window never wraps.
constexpr uint64_t kRejectAfterMessages =
    std::numeric_limits<uint64_t>::max() - (uint64_t(1) << 13);

constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyAttemptTime = 90s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kRekeyTimeoutJitterMax = 333ms;  // added at random to each retry
constexpr auto kKeepaliveTimeout = 10s;
// Key material is erased when no new handshake happened for this long.
constexpr auto kKeyZeroAfterTime = 3 * kRejectAfterTime;  // 540 s
// Receiving on a session older than this makes the initiator re-key.
constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;  // 165 s
// Retries of a handshake before it is abandoned: Rekey-Attempt-Time / Rekey-Timeout.
constexpr int kMaxHandshakeAttempts = int(kRekeyAttemptTime / kRekeyTimeout);  // 18

// A responder refuses a second initiation from the same peer sooner than this after
// the last one it accepted (50 per second at most).
constexpr auto kInitiationMinInterval = 20ms;
// A cookie is used for mac2 while younger than this, and the responder's cookie
// secret is replaced when this old.
constexpr auto kCookieLifetime = 120s;

}  // namespace ordaline::wg
