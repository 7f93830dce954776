// The engine configuration text of a whole tunnel, and the readers of the engine's
// status text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "config/config.h"

namespace ordaline {

// Endpoint text as written -> "addr:port" / "[v6]:port".
using endpointResolver = std::function<Result<std::string>(const std::string& endpoint)>;

// The configuration text for the engine; it carries keys, so it is a SecretString.
// A resolver failure: "endpoint %s: %w", no text.
Result<SecretString> uapi(const config& conf, const endpointResolver& resolve);

// A standard base64 key as 64 lowercase hex digits.
std::string keyHex(std::string_view base64Key);

// Host names through the system resolver (first IPv4, else the first address);
// literals in canonical text; IPv6 in brackets. Errors: the splitter's, "cannot resolve".
Result<std::string> resolveEndpoint(const std::string& text);

// The same with an injected lookup (tests): host -> addresses in the order found.
using hostLookup = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;
Result<std::string> resolveEndpointWith(const std::string& text, const hostLookup& lookup);

struct ipcTotals {
  uint64_t rx = 0;
  uint64_t tx = 0;
  int64_t handshake = 0;  // seconds since the Unix epoch, 0 when none
};
ipcTotals parseIpcGet(std::string_view status);

}  // namespace ordaline
