#include "wg/replay.h"

#include <algorithm>

#include "wg/messages.h"

namespace ordaline::wg {

bool ReplayWindow::accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  // Too old: written as an addition so it cannot wrap (counter < kRejectAfterMessages).
  if (counter + kWindowSize < next_) return false;

  const uint64_t word = counter / kWordBits;
  if (counter >= next_) {
    // Moving the window forward: clear the words between the newest counter's word and
    // this one's, which still hold bits from a lap of the ring ago. The newest word
    // itself keeps its bits (counters above the newest are zero there already).
    const uint64_t first = next_ == 0 ? 0 : (next_ - 1) / kWordBits + 1;
    if (word >= first) {
      const uint64_t count = std::min<uint64_t>(word - first + 1, kWords);
      for (uint64_t i = 0; i < count; i++) bitmap_[(first + i) % kWords] = 0;
    }
    next_ = counter + 1;
  }
  uint64_t& bits = bitmap_[word % kWords];
  const uint64_t bit = uint64_t(1) << (counter % kWordBits);
  if (bits & bit) return false;
  bits |= bit;
  return true;
}

void ReplayWindow::reset() {
  bitmap_.fill(0);
  next_ = 0;
}

}  // namespace ordaline::wg
