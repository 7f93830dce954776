// How ordalinectl shows replies to people.
#pragma once

#include <cstdint>
#include <string>

#include "ctl/client.h"

namespace ordaline::ctl {

// Bytes in binary units: "0 B", "1023 B", "1.00 KiB", "1.50 MiB", ... up to EiB.
std::string transferText(uint64_t bytes);

// A handshake time (milliseconds since the Unix epoch; 0 for none) seen at `nowMs`:
// "never", "1 second ago", "12 seconds ago". A time in the future counts as now.
std::string handshakeText(int64_t handshakeMs, int64_t nowMs);

// The lines printed for a successful reply to each command.
std::string showPing(const reply& r);
std::string showList(const reply& r);  // names sorted, one per line
std::string showStats(const std::string& name, const reply& r, int64_t nowMs);

}  // namespace ordaline::ctl
