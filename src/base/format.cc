/*
 * Builds std::string results from printf-style arguments and renders any bytes as a double-quoted,
 * escaped string. strf and vstrf first measure the output, then format it again into a buffer of
 * that size. quote walks the text one UTF-8 sequence at a time through decodeUtf8 and gives a
 * fixed set of runes short escapes. It copies runes that printable accepts byte for byte and
 * escapes the rest by their size; a byte that starts no valid sequence is escaped on its own.
 */
#include "base/format.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace ordaline {

std::string vstrf(const char* format, va_list args) {
  va_list again;
  // The measuring call consumes args, so the second pass needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  std::string out;
  // A negative count (an encoding error) or zero leaves the result empty.
  if (n > 0) {
    // One extra byte for the terminator vsnprintf writes, trimmed off afterwards.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

std::string strf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstrf(format, args);
  va_end(args);
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& rune) {
  auto b = static_cast<unsigned char>(s[i]);
  // Length comes from the lead byte's top bits: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
  // continuation byte or 11111xxx as lead gives 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  rune = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    // Example: C3 A9 starts with 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    rune = (rune << 6) | (c & 0x3f);
  }
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values past
  // 0x10FFFF and UTF-16 surrogates.
  if (rune < least[len] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

// Spaces other than the ASCII space, format characters, private-use and
// non-characters are escaped: in a message they would be invisible or misleading.
bool printable(uint32_t rune) {
  if (rune < 0x20 || rune == 0x7f) return false;
  if (rune >= 0x80 && rune < 0xa0) return false;  // C1 controls
  static const uint32_t hidden[][2] = {
      {0xa0, 0xa0},     {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
      {0x6dd, 0x6dd},   {0x70f, 0x70f},     {0x1680, 0x1680},   {0x180e, 0x180e},
      {0x2000, 0x200f}, {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},
      {0x3000, 0x3000}, {0xe000, 0xf8ff},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
      {0xfffe, 0xffff}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (const auto& range : hidden) {
    if (rune >= range[0] && rune <= range[1]) return false;
  }
  // Masking the low 16 bits catches the last two code points of every plane, beyond the ranges the
  // table lists.
  if ((rune & 0xfffe) == 0xfffe) return false;  // U+nFFFE and U+nFFFF
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t len = decodeUtf8(text, i, rune);
    // An invalid byte is escaped alone and decoding restarts at the next byte, so one bad byte
    // does not hide the valid text after it.
    if (len == 0) {
      auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i++;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(rune)) {
          out.append(text.substr(i, len));
        } else if (rune < 0x80) {
          out += "\\x";
          out += hex[rune >> 4];
          out += hex[rune & 15];
        } else if (rune < 0x10000) {
          out += strf("\\u%04x", rune);
        } else {
          out += strf("\\U%08x", rune);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace ordaline
