// The protocol's primitives, each a thin call into libsodium (X25519, the AEADs,
// random bytes, constant-time compare) or OpenSSL 3 (BLAKE2s in its three forms).
// Nothing here keeps state between calls except cached algorithm handles, so every
// function is safe to call from any thread. No primitive is written by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "wg/keys.h"
#include "wg/messages.h"

namespace ordaline::wg::crypto {

using Bytes = std::span<const uint8_t>;

// ---- Random ---------------------------------------------------------------------------
void randomBytes(uint8_t* out, size_t size);
uint32_t randomU32();
// A uniformly random value in [0, bound); bound > 0.
uint32_t randomUniform(uint32_t bound);

// Constant-time equality of two buffers of the same size.
bool equal(const uint8_t* a, const uint8_t* b, size_t size);

// ---- X25519 ---------------------------------------------------------------------------
// A fresh private key (random, clamped as X25519 requires).
Key generatePrivateKey();
// The public key of a private key.
PublicKey publicKeyOf(const Key& privateKey);
// out = X25519(privateKey, publicKey). False when the result is all zeros (the peer
// sent a low-order point), in which case out is zero and must not be used.
[[nodiscard]] bool dh(Key& out, const Key& privateKey, const PublicKey& publicKey);

// ---- ChaCha20-Poly1305 (RFC 7539) --------------------------------------------------------
// Nonce: four zero bytes, then `counter` as 64-bit little-endian.
// Seals plain (size n) into out (n + 16 bytes: cipher text then tag). out may equal
// plain (in place); otherwise they must not overlap.
void aeadSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes plain, Bytes ad);
// Opens sealed (size n >= 16) into out (n - 16 bytes). False, with out unspecified,
// when the tag does not match or sealed is shorter than a tag. In place allowed.
[[nodiscard]] bool aeadOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes sealed, Bytes ad);

// ---- XChaCha20-Poly1305 (cookie replies) --------------------------------------------------
void xaeadSeal(uint8_t* out, const Key& key, const uint8_t nonce[kXNonceSize], Bytes plain,
               Bytes ad);
[[nodiscard]] bool xaeadOpen(uint8_t* out, const Key& key, const uint8_t nonce[kXNonceSize],
                             Bytes sealed, Bytes ad);

// ---- BLAKE2s --------------------------------------------------------------------------------
// HASH: unkeyed BLAKE2s-256 of the concatenation of the parts (32 bytes into out).
void hash(uint8_t out[kHashSize], std::initializer_list<Bytes> parts);
// MAC: keyed BLAKE2s with a 16-byte digest (the hash's own key mode, not HMAC).
// key is 1 to 32 bytes (32 for mac1, the 16-byte cookie for mac2).
void mac(uint8_t out[kMacSize], Bytes key, std::initializer_list<Bytes> parts);
// HMAC-BLAKE2s-256 (64-byte block): 32 bytes into out.
void hmac(uint8_t out[kHashSize], Bytes key, std::initializer_list<Bytes> parts);

// KDFn(key, input): t0 = HMAC(key, input); t1 = HMAC(t0, 0x01);
// t(i) = HMAC(t0, t(i-1) || byte i). Returns t1..tn in the given keys; t0 is wiped.
// An output may be the key itself (C = KDF1(C, x)), since the key is read only for t0.
void kdf1(Key& t1, const Key& key, Bytes input);
void kdf2(Key& t1, Key& t2, const Key& key, Bytes input);
void kdf3(Key& t1, Key& t2, Key& t3, const Key& key, Bytes input);

// ---- TAI64N ------------------------------------------------------------------------------------
// 12 bytes big-endian: 2^62 + 10 + Unix seconds (8 bytes), then nanoseconds (4 bytes).
// Timestamps compare as byte strings in time order.
Tai64n tai64n(std::chrono::system_clock::time_point wallTime);

// Bytes view of a key, a public key or any byte array.
inline Bytes bytesOf(const Key& k) {
  return Bytes(k.data(), k.size());
}
template <size_t N>
inline Bytes bytesOf(const std::array<uint8_t, N>& a) {
  return Bytes(a.data(), N);
}

}  // namespace ordaline::wg::crypto
