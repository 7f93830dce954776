// Helpers shared by the protocol-core tests: hex to bytes and back.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "wg/keys.h"

namespace ordaline::wg::testing {

// Turns hex test vectors into byte vectors, keys, fixed-size arrays and message structs, and turns
// raw memory back into hex. Every decoder goes through unhex and throws std::invalid_argument on
// bad hex or a length mismatch, so a broken vector fails the test rather than yielding short data.
inline std::vector<uint8_t> unhex(std::string_view text) {
  auto decoded = hexDecode(text);
  if (!decoded) throw std::invalid_argument("bad hex in test vector");
  return std::vector<uint8_t>(decoded->begin(), decoded->end());
}

inline std::string hex(const uint8_t* data, size_t size) {
  return std::string(hexEncode(data, size).view());
}
template <class T>
std::string hexOf(const T& object) {
  // Dumps the object's raw in-memory bytes, sizeof object of them, including any padding.
  return hex(reinterpret_cast<const uint8_t*>(&object), sizeof object);
}
inline std::string hex(const Key& k) {
  return hex(k.data(), k.size());
}

inline Key keyFromHex(std::string_view text) {
  auto bytes = unhex(text);
  // Key is built from a bare pointer, so the length must be checked first.
  if (bytes.size() != kKeySize) throw std::invalid_argument("key vector is not 32 bytes");
  return Key(bytes.data());
}

template <size_t N>
std::array<uint8_t, N> arrayFromHex(std::string_view text) {
  auto bytes = unhex(text);
  if (bytes.size() != N) throw std::invalid_argument("vector has the wrong size");
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

// A message struct from its wire bytes, as a receiver would copy a datagram.
template <class M>
M messageFromHex(std::string_view text) {
  auto bytes = unhex(text);
  // An exact size match lets the memcpy fill the whole struct without reading past the decoded
  // bytes.
  if (bytes.size() != sizeof(M)) throw std::invalid_argument("message vector has the wrong size");
  M msg;
  std::memcpy(&msg, bytes.data(), sizeof msg);
  return msg;
}

}  // namespace ordaline::wg::testing
