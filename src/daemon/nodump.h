// No core files: a crashed daemon must not leave private keys on disk.
#pragma once

namespace ordaline {

// Sets the core-file size limit, soft and hard, to 0. A failure is ignored.
void noDumps();

}  // namespace ordaline
