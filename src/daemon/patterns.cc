/*
 * Holds the shared patterns as compiled RE2 objects and wraps each in a small test or transform.
 * matches does a partial match, so anchoring comes only from each pattern's own ^ and $.
 */
#include "daemon/patterns.h"

#include <re2/re2.h>

namespace ordaline {

namespace {

// Constructed during static initialization, before main runs.
const RE2 tunnelName("^[A-Za-z0-9_=+.-]{1,15}$");
// Without multiline mode, ^ is the start of the text. So only a key at the start, after optional
// white space and followed by "=", counts, in any letter case.
const RE2 commandKey("(?i)^\\s*(PreUp|PostUp|PreDown|PostDown|SaveConfig)\\s*=");
const RE2 anchorChar("[^A-Za-z0-9_]");
const RE2 token("(?m)^Token\\s*:\\s*(\\d+)");
const RE2 hostName(
    "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*"
    "\\.?$");

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

bool validTunnelName(std::string_view name) {
  return matches(tunnelName, name);
}

bool isCommandKeyLine(std::string_view line) {
  return matches(commandKey, line);
}

std::string anchorSafe(std::string_view name) {
  std::string out(name);
  RE2::GlobalReplace(&out, anchorChar, "_");
  return out;
}

// Only the first line starting with Token is used; for example, "Token : 42" gives "42".
std::optional<std::string> findToken(std::string_view output) {
  std::string digits;
  if (RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), token, &digits)) {
    return digits;
  }
  return std::nullopt;
}

bool isHostName(std::string_view text) {
  return matches(hostName, text);
}

}  // namespace ordaline
