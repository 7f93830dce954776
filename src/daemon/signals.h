// The signal task: the daemon's only signal handling. SIGTERM or SIGINT ends the
// daemon in order; no other signal is handled.
#pragma once

#include <functional>

namespace ordaline {

// Blocks SIGTERM and SIGINT in the calling thread and starts the task that waits for
// the first of them, then runs `shutdown` and exits the process with status 0. Call it
// before any other thread starts, so that every thread inherits the blocked set and
// the signal reaches only this task; one further signal stays pending meanwhile.
void startSignalTask(std::function<void()> shutdown);

}  // namespace ordaline
