/*
 * Zeroes memory through explicit_bzero, skipping a null or empty buffer.
 */
#include "base/secret.h"

#include <string.h>

namespace ordaline {

void wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

}  // namespace ordaline
