/*
 * Turns daemon replies into text for people: byte counts in binary units, handshake ages measured
 * against a current time the caller passes in, and the lines for ping, list and stats. showStats
 * builds its lines from the two helpers.
 */
#include "ctl/show.h"

#include <algorithm>
#include <cstdio>

namespace ordaline::ctl {

std::string transferText(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  constexpr uint64_t kStep = 1024;
  if (bytes < kStep) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / kStep;
  size_t unit = 0;
  // Stops at EiB, so any larger value is shown there. For example, 1572864 bytes is 1536 after the
  // first division, then 1.5, printed "1.50 MiB".
  while (value >= kStep && unit + 1 < std::size(units)) {
    value /= kStep;
    unit++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %s", value, units[unit]);
  return buf;
}

std::string handshakeText(int64_t handshakeMs, int64_t nowMs) {
  if (handshakeMs == 0) return "never";
  constexpr int64_t kMsPerSecond = 1000;
  // Integer division truncates, so 1999 ms gives 1 second, and a handshake later than nowMs is
  // clamped to 0.
  int64_t seconds = std::max<int64_t>(0, (nowMs - handshakeMs) / kMsPerSecond);
  return std::to_string(seconds) + (seconds == 1 ? " second ago" : " seconds ago");
}

std::string showPing(const reply& r) {
  return "ordaline-macos " + r.version + "\n";
}

std::string showList(const reply& r) {
  if (r.running.empty()) return "no tunnels running\n";
  // Sorts a copy, leaving the reply's own list untouched.
  std::vector<std::string> names = r.running;
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

std::string showStats(const std::string& name, const reply& r, int64_t nowMs) {
  return "tunnel: " + name + "\n" +                  //
         "received: " + transferText(r.rx) + "\n" +  //
         "sent: " + transferText(r.tx) + "\n" +      //
         "latest handshake: " + handshakeText(r.handshake, nowMs) + "\n";
}

}  // namespace ordaline::ctl
