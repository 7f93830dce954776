/*
 * Returns the version text fixed at build time; the build fails when it is missing.
 */
#include "daemon/version.h"

#ifndef ORDALINE_VERSION_TEXT
#error "ORDALINE_VERSION_TEXT must be defined by the build"
#endif

namespace ordaline {

const char* versionText() {
  return ORDALINE_VERSION_TEXT;
}

}  // namespace ordaline
