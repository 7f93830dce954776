// ordalinectl's side of the control socket: one request line out, one reply line in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace ordaline::ctl {

constexpr const char* kSocketPath = "/var/run/morvantis-zivoruv/manager.sock";

// Appends `text` to `out` as a JSON string, quotes included. Works in a SecretString
// so that a configuration text is never copied into storage that is not wiped.
void appendJSONString(SecretString& out, std::string_view text);

// The request line for `op`, with name and config when not empty, newline included.
SecretString requestLine(std::string_view op, std::string_view name, std::string_view config);

// Sends `line` to the daemon at `socketPath` and returns its reply line (without the
// newline). Errors say in plain words why the daemon could not be reached.
Result<std::string> roundTrip(const std::string& socketPath, std::string_view line);

// A reply as the client reads it; a missing key is empty or zero.
struct reply {
  bool ok = false;
  std::string error;
  std::string warning;
  std::vector<std::string> running;
  std::string version;
  uint64_t rx = 0;
  uint64_t tx = 0;
  int64_t handshake = 0;
};

Result<reply> parseReply(std::string_view line);

}  // namespace ordaline::ctl
