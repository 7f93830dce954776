// The daemon's log: one line per call on standard error, no time stamp, no level.
#pragma once

#include <functional>
#include <string_view>

namespace ordaline {

// Where parts that log send their lines (the registry's `logf` field). Production
// writes to standard error; tests collect the lines.
using logger = std::function<void(std::string_view line)>;

// Writes one printf-style line, with a newline appended, in a single write(2).
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The production logger: writes `line` and a newline to standard error in one write.
void logLine(std::string_view line);

}  // namespace ordaline
