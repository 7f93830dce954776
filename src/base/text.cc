/*
 * Trims Unicode white space from UTF-8 text, splits on a separator, parses decimal integers and
 * splits host:port addresses. trimSpace and split return views into the caller's text. Trimming
 * moves inward from both ends, using spaceAt going forward and spaceBefore going backward.
 * parseInt64 strips the sign and leaves the digits and overflow checks to parseUint64.
 */
#include "base/text.h"

#include <limits>

#include "base/format.h"

namespace ordaline {

namespace {

// Length of the Unicode white-space character starting at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  // Past the end the lambda yields 0, which matches no byte tested below, so a truncated
  // multi-byte sequence is not counted as space.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 ||
                                    b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // For "x" followed by U+00A0 (bytes c2 a0) with end 3, length 1 sees only a0 and fails, and
  // length 2 matches, so 2 is returned.
  for (size_t len = 1; len <= 3 && len <= end; len++) {
    // spaceAt may look past end; a match must end exactly there.
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

std::string numError(std::string_view s, const char* why) {
  return "parsing " + quote(s) + ": " + why;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    // "a,,b" split at "," gives "a", "" and "b"; an empty s gives one empty piece.
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

Result<uint64_t> parseUint64(std::string_view s) {
  if (s.empty()) return Result<uint64_t>::fail(numError(s, "invalid syntax"));
  uint64_t value = 0;
  // Digits are checked up to the first overflow; what follows it is not looked at.
  for (char c : s) {
    if (c < '0' || c > '9') return Result<uint64_t>::fail(numError(s, "invalid syntax"));
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value*10+digit <= max without overflowing. At value 1844674407370955161 the bound
    // equals that value for digit 5, which passes, and is one less for digit 6, which fails.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return Result<uint64_t>::fail(numError(s, "value out of range"));
    }
    value = value * 10 + digit;
  }
  return {value, {}};
}

Result<int64_t> parseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = parseUint64(digits);
  if (u.err) {
    // That message quotes only the unsigned digits, so it is rebuilt around the full text and
    // keeps just its reason.
    bool range = u.err.message().ends_with("value out of range");
    return Result<int64_t>::fail(numError(s, range ? "value out of range" : "invalid syntax"));
  }
  // A negative value may reach 2^63, one past the int64 maximum.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (u.value > limit) return Result<int64_t>::fail(numError(s, "value out of range"));
  // The unsigned negation wraps, so 2^63 becomes the int64 minimum and 5 becomes -5.
  if (negative) return {static_cast<int64_t>(0 - u.value), {}};
  return {static_cast<int64_t>(u.value), {}};
}

Result<HostPort> splitHostPort(std::string_view text) {
  // An empty text is not named: the reason stands alone.
  auto fail = [&](const char* why) {
    if (text.empty()) return Result<HostPort>::fail(std::string(why));
    return Result<HostPort>::fail("address " + std::string(text) + ": " + why);
  };
  // The last colon marks the port: "a:b:80" leaves host "a:b", which is refused below.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  size_t openFrom = 0, closeFrom = 0;
  if (text[0] == '[') {
    // "[::1]:80" gives end 4 and colon 5, so host "::1" and port "80". In "[::1]:80:9" the last
    // colon is not right after ']' but a colon is, so it fails with too many colons.
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    hp.host = std::string(text.substr(1, end - 1));
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    hp.host = std::string(text.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // The scans start past the leading '[' and past the matching ']', so any other bracket is
  // refused.
  if (text.find('[', openFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.find(']', closeFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  hp.port = std::string(text.substr(colon + 1));
  return {hp, {}};
}

}  // namespace ordaline
