// Key types of the protocol. Secret 32-byte values (private keys, pre-shared keys,
// chaining keys, transport keys) live in `Key`, which overwrites itself with zeros when
// it is destroyed, cleared or assigned over. Public keys are not secret and are plain
// arrays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/secret.h"

namespace ordaline::wg {

constexpr size_t kKeySize = 32;  // bytes of every Curve25519 and symmetric key

using PublicKey = std::array<uint8_t, kKeySize>;

// 32 secret bytes, zero until set; wiped on destruction.
class Key {
 public:
  Key() = default;
  explicit Key(const uint8_t* bytes) { std::memcpy(bytes_, bytes, kKeySize); }
  Key(const Key& other) { std::memcpy(bytes_, other.bytes_, kKeySize); }
  Key& operator=(const Key& other) {
    if (this != &other) std::memcpy(bytes_, other.bytes_, kKeySize);
    return *this;
  }
  ~Key() { clear(); }

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  static constexpr size_t size() { return kKeySize; }

  // Overwrites the key with zeros.
  void clear() { wipe(bytes_, kKeySize); }
  // True when all 32 bytes are zero (no key set); constant time.
  bool isZero() const;
  // Constant-time equality, so comparing secrets reveals nothing through timing.
  bool equals(const Key& other) const;

 private:
  uint8_t bytes_[kKeySize] = {};
};

// The local static key pair of a device. `present` is false until a private key is set;
// every handshake operation refuses to run without one.
struct Identity {
  Key privateKey;
  PublicKey publicKey{};
  bool present = false;
};

}  // namespace ordaline::wg
