// Standard base64 (RFC 4648 alphabet, "=" padding required, strict) and lowercase hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace ordaline {

// Decodes strict standard base64: length a multiple of 4, padding only at the end,
// unused bits of the last character zero. Anything else: nullopt.
std::optional<SecretBytes> base64Decode(std::string_view text);
SecretString base64Encode(const unsigned char* data, size_t size);

SecretString hexEncode(const unsigned char* data, size_t size);
std::optional<SecretBytes> hexDecode(std::string_view text);  // even length, 0-9a-fA-F

}  // namespace ordaline
