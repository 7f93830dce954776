// The five regular expressions shared by several parts, compiled once at program start
// (RE2 syntax) and read-only afterwards. The RE2 header stays out of this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ordaline {

// "^[A-Za-z0-9_=+.-]{1,15}$"
bool validTunnelName(std::string_view name);
// "(?i)^\s*(PreUp|PostUp|PreDown|PostDown|SaveConfig)\s*="
bool isCommandKeyLine(std::string_view line);
// Every match of "[^A-Za-z0-9_]" replaced by "_".
std::string anchorSafe(std::string_view name);
// "(?m)^Token\s*:\s*(\d+)": the digits of the first match.
std::optional<std::string> findToken(std::string_view output);
// "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\.?$"
bool isHostName(std::string_view text);

}  // namespace ordaline
