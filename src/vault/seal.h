// The sealed file format: "ORD1", a 12-byte GCM nonce, the AES-GCM ciphertext of the
// configuration text and its 16-byte tag, with the tunnel name as additional data, so a
// sealed file opens only under the name it was sealed for.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace ordaline {

constexpr std::string_view kSealMagic = "ORD1";
constexpr size_t kSealNonceBytes = 12;  // the standard GCM nonce
constexpr size_t kSealTagBytes = 16;    // the full GCM tag
// Magic, nonce and tag around the ciphertext, which is as long as the text.
constexpr size_t kSealOverheadBytes = kSealMagic.size() + kSealNonceBytes + kSealTagBytes;

using sealedBytes = std::vector<unsigned char>;

// Fills out with bytes from the system's cryptographically secure random source.
Error randomBytes(unsigned char* out, size_t size);

// Seals text under key (16, 24 or 32 bytes select AES-128, -192 or -256; the store's key
// is always 32) with a fresh random nonce and name as additional data.
Result<sealedBytes> sealText(const SecretBytes& key, std::string_view name, std::string_view text);

// Opens what sealText made for the same key and name. Errors: "not a sealed tunnel",
// "sealed tunnel too short", "sealed tunnel does not open", or the cipher's set-up error.
Result<SecretString> openText(const SecretBytes& key, std::string_view name,
                              std::span<const unsigned char> data);

}  // namespace ordaline
