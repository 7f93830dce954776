/*
 * Converts between bytes and text in standard base64 and in hex. Decoded bytes come back as
 * SecretBytes and encoded text as SecretString, both zeroed on release. The decoders reject
 * malformed input as a whole with nullopt and never return a partial result; the encoders cannot
 * fail.
 */
#include "base/codec.h"

namespace ordaline {

namespace {

// Index i holds the character for the 6-bit value i; sextet below is its inverse.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for anything outside the alphabet, '=' included, so padding is handled by the caller.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<SecretBytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  SecretBytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Only the final quartet may hold '=', and only in positions 2 and 3; so "TQ==" passes while
    // "T=Q=" and an '=' in an earlier quartet fail.
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four sextets pack high first into 24 bits: "TWE=" gives 19, 22, 4 and a padded 0, so word is
    // 0x4D6100, yielding 0x4D and 0x61 with the zero low byte dropped.
    uint32_t word = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Strict: the bits that padding leaves unused must be zero.
    if ((pad == 1 && (word & 0xff) != 0) || (pad == 2 && (word & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<unsigned char>(word >> 16));
    // One '=' drops the low byte and two drop the low two, so a padded quartet yields 2 or 1
    // bytes.
    if (pad < 2) out.push_back(static_cast<unsigned char>(word >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(word));
  }
  return out;
}

SecretString base64Encode(const unsigned char* data, size_t size) {
  SecretString out;
  // Each 3 input bytes, or a final 1 or 2, become 4 characters: 5 bytes give 8.
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    uint32_t word = uint32_t(data[i]) << 16;
    if (i + 1 < size) word |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) word |= uint32_t(data[i + 2]);
    out += kAlphabet[(word >> 18) & 63];
    out += kAlphabet[(word >> 12) & 63];
    // A short last group is padded: 1 leftover byte yields two characters plus "==", 2 leftover
    // bytes yield three plus "=".
    out += i + 1 < size ? kAlphabet[(word >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[word & 63] : '=';
  }
  return out;
}

SecretString hexEncode(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  SecretString out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    // High nibble first, lowercase digits: 0xA7 becomes "a7".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::optional<SecretBytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  SecretBytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // Either case is accepted; the odd-length check above keeps text[i + 1] in range.
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace ordaline
