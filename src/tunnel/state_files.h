// The ".dns" and ".search" state files: a tunnel's saved settings as one JSON object,
// a member per network service whose value is the saved list.
#pragma once

#include <optional>
#include <string>

#include "netcfg/dns.h"

namespace ordaline {

// Written 0600 through a temporary file and a rename; failures are ignored.
void writeSettingsFile(const std::string& path, const savedSettings& saved);

// None when the file cannot be read or is not a JSON object; otherwise the members
// that hold lists of texts (a member of another shape is left out).
std::optional<savedSettings> readSettingsFile(const std::string& path);

}  // namespace ordaline
