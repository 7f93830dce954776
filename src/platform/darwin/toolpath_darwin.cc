#include "platform/toolpath.h"

namespace ordaline {

// macOS runs its own tools from the system path alone.
std::string hostToolsDir() { return ""; }

}  // namespace ordaline
