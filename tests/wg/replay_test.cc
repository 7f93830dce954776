// The replay window as a numbered table: each step feeds one counter to the same
// window, in order, and says whether it must pass.
#include "wg/replay.h"

#include <gtest/gtest.h>

#include "wg/messages.h"

namespace ordaline::wg {
namespace {

constexpr uint64_t W = ReplayWindow::kWindowSize;  // 8128
constexpr uint64_t kReject = kRejectAfterMessages;

struct Step {
  int n;
  uint64_t counter;
  bool accepted;
};

void run(ReplayWindow& w, std::initializer_list<Step> steps) {
  for (const Step& s : steps) {
    EXPECT_EQ(w.accept(s.counter), s.accepted) << "step " << s.n << ": counter " << s.counter;
  }
}

TEST(ReplayWindow, Table) {
  ReplayWindow w;
  run(w, {
             // In order, and duplicates.
             {1, 0, true},
             {2, 1, true},
             {3, 1, false},
             {4, 9, true},
             {5, 8, true},
             {6, 7, true},
             {7, 7, false},
             {8, 0, false},
             // Far ahead, then back inside the window.
             {9, W, true},
             {10, W - 1, true},
             {11, W - 1, false},
             {12, 2, true},   // W - 2 below the newest: inside
             {13, 1, false},  // seen at step 2
             {14, 0, false},  // W below the newest: out of the window
             // Window edge as the newest counter moves.
             {15, W + 1, true},
             {16, 2, false},  // seen (and now at the edge)
             {17, 3, true},   // W - 2 below the newest
             {18, 1, false},  // too old
             // A jump of more than the whole ring clears it.
             {19, 3 * W, true},
             {20, 3 * W - W, false},     // exactly W below: too old
             {21, 3 * W - W + 1, true},  // W - 1 below: the oldest still accepted
             {22, 3 * W - 1, true},
             {23, 3 * W - 1, false},
             {24, 3 * W, false},
         });
}

TEST(ReplayWindow, EveryCounterOnceAcrossManyWordsOutOfOrder) {
  // Counters arrive in blocks of 100 reversed: all pass once, none twice.
  ReplayWindow w;
  for (uint64_t block = 0; block < 300; block++) {
    for (uint64_t i = 100; i-- > 0;) {
      ASSERT_TRUE(w.accept(block * 100 + i)) << block * 100 + i;
    }
    for (uint64_t i = 0; i < 100; i++) ASSERT_FALSE(w.accept(block * 100 + i));
  }
}

TEST(ReplayWindow, WordBoundaries) {
  ReplayWindow w;
  run(w, {
             {1, 63, true},
             {2, 64, true},
             {3, 127, true},
             {4, 128 + 8192, true},  // two laps of the ring ahead
             {5, 128 + 8192 - 1, true},
             {6, 63, false},
             {7, 64 + 8192, true},  // same ring slot as 64, now in the window: a fresh counter
             {8, 64 + 8192, false},
         });
}

TEST(ReplayWindow, RejectAfterMessages) {
  ReplayWindow w;
  run(w, {
             {1, kReject - 2, true},
             {2, kReject - 1, true},  // the last usable counter
             {3, kReject, false},
             {4, kReject + 1, false},
             {5, UINT64_MAX, false},
             {6, kReject - 3, true},
             {7, kReject - 2, false},
         });
}

TEST(ReplayWindow, ResetForgetsEverything) {
  ReplayWindow w;
  ASSERT_TRUE(w.accept(5000));
  ASSERT_FALSE(w.accept(5000));
  w.reset();
  EXPECT_TRUE(w.accept(5000));
  EXPECT_TRUE(w.accept(0));
}

}  // namespace
}  // namespace ordaline::wg
