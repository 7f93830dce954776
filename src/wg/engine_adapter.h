// The in-process engine as the registry sees it (tunnel/engine.h).
#pragma once

#include <memory>

#include "tunnel/engine.h"

namespace ordaline::wg {

// TUN interfaces from the system, devices with the standard UDP transport.
std::unique_ptr<engine> newEngine();

}  // namespace ordaline::wg
