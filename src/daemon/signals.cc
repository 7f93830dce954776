#include "daemon/signals.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace ordaline {

void startSignalTask(std::function<void()> shutdown) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, shutdown = std::move(shutdown)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    shutdown();
    // Connection and engine tasks may still run: end the process without running
    // static destructors under them.
    ::_exit(0);
  }).detach();
}

}  // namespace ordaline
