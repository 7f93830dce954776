// Where the daemon finds the system tools it runs.
#pragma once

#include <string>

namespace ordaline {

// The directory that holds this platform's counterparts of the macOS tools, searched
// before the system path; empty where the tools are the system's own (macOS).
// On Linux: "libexec/ordaline-macos" beside the executable's "bin" directory.
std::string hostToolsDir();

}  // namespace ordaline
