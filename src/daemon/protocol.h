// The control protocol's two messages: a request read from one line of JSON, and the
// reply written back as one JSON object. The JSON library stays out of this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace ordaline {

// What a client asks for. Fields the op does not use are ignored.
struct request {
  std::string Op;
  std::string Name;
  SecretString Config;  // a configuration text holds the private key
};

// What the daemon answers. Every field but OK is left out of the encoded reply when it
// is empty or zero.
struct response {
  bool OK = false;
  std::string Error;
  std::string Warning;  // part of the record; no operation fills it
  std::vector<std::string> Running;
  std::string Version;
  uint64_t Rx = 0;
  uint64_t Tx = 0;
  int64_t Handshake = 0;  // milliseconds since the Unix epoch
};

// Decodes one request line (its final newline may be present). Keys match the fields
// without regard to ASCII letter case, later keys overwrite earlier ones, unknown keys
// are ignored and null leaves a field empty. Anything that is not exactly one JSON
// value fitting a request (an object or null) gives nullopt: a syntax error, trailing
// data, an empty line, or a value of the wrong type for a field.
std::optional<request> decodeRequest(std::string_view line);

// The reply as one JSON object with keys in the order ok, error, warning, running,
// version, rx, tx, handshake, without the final newline.
std::string encodeResponse(const response& r);

// The replies that do not come from the registry.
response okReply();
response errorReply(std::string message);

}  // namespace ordaline
