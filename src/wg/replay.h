// The receive counter check of one transport key: a sliding window over the newest
// counters in the style of RFC 6479 (a ring of 64-bit words, one bit per counter),
// so packets reordered by the network are still accepted once each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ordaline::wg {

class ReplayWindow {
 public:
  static constexpr size_t kBitsTotal = 8192;  // bits in the ring
  static constexpr size_t kWordBits = 64;
  static constexpr size_t kWords = kBitsTotal / kWordBits;  // 128
  // A counter is accepted while it is less than this far below the newest accepted
  // one: one word of the ring is always being refilled, so the window is one word
  // short of the ring.
  static constexpr uint64_t kWindowSize = kBitsTotal - kWordBits;  // 8128 counters

  // Accepts a counter from an authenticated packet and records it. False for a
  // counter seen before, one kWindowSize or more below the newest accepted counter,
  // or one at or past Reject-After-Messages. Not synchronized: call it for one key
  // from one thread at a time, after the packet decrypted.
  [[nodiscard]] bool accept(uint64_t counter);

  // Forgets every counter (for a new key).
  void reset();

 private:
  std::array<uint64_t, kWords> bitmap_{};
  uint64_t next_ = 0;  // newest accepted counter + 1; 0 when none yet
};

}  // namespace ordaline::wg
