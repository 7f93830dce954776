// Where the engine reads the time. Protocol timing runs on the steady clock; the wall
// clock only dates handshakes for the status text and initiation timestamps. Tests
// pass a clock they advance by hand.
#pragma once

#include <chrono>

#include "wg/messages.h"

namespace ordaline::wg {

class clockSource {
 public:
  virtual ~clockSource() = default;
  virtual TimePoint now() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

class systemClock final : public clockSource {
 public:
  TimePoint now() const override { return Clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace ordaline::wg
