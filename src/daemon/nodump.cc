/*
 * Keeps core files from being written by setting the process's core-size limit to zero.
 */
#include "daemon/nodump.h"

#include <sys/resource.h>

namespace ordaline {

void noDumps() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace ordaline
