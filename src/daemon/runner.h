// Every system command of the daemon runs through a runner: program name, arguments
// as separate texts (never a shell), combined output, and an error when it fails.
#pragma once

#include <spawn.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ordaline {

struct RunResult {
  std::string output;  // standard output and standard error, interleaved as produced
  Error err;
};

using runner =
    std::function<RunResult(const std::string& name, const std::vector<std::string>& args)>;

// The production runner. A bare name is looked up in the command search path; the
// command gets exactly PATH=<search path> and LC_ALL=C, and an empty standard input.
// Failure (could not start, non-zero exit, killed): "%s %s: %s" with the name, the
// arguments joined by spaces and lastLine of the output.
RunResult realRun(const std::string& name, const std::vector<std::string>& args);

// Spawn attributes for any program the daemon starts: the daemon blocks SIGTERM and
// SIGINT in every thread for its signal task, so a child starts with no signal blocked
// and default handling of SIGTERM, SIGINT and SIGPIPE. The caller destroys `attr`.
void initChildSignals(posix_spawnattr_t& attr);

// The white-space-trimmed text's last "\n"-separated piece, not trimmed again.
std::string lastLine(std::string_view text);

// The command search path: on macOS exactly "/usr/sbin:/usr/bin:/sbin:/bin"; on Linux
// the host-tools directory beside the executable, then that path.
const std::string& commandPath();

// Overrides the host-tools directory (tests that run a runner outside the daemon).
void setHostToolsDir(const std::string& dir);

}  // namespace ordaline
