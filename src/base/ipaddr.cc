/*
 * Parses IPv4 and IPv6 text into IPAddr and IPPrefix values and prints them back in canonical
 * form. parse picks the family by whether the text has a colon. For IPv6 it splits off an optional
 * zone, splits the rest at the single allowed "::" and parses each side into 16-bit groups, which
 * parse6 places at the front and back of a zero-filled 16-byte array. str reverses this, with
 * compressed6 choosing the zero run to shorten. IPv4 uses the first four bytes of the same array,
 * and bits_ (32, 128, or 0 when invalid) tells the families apart.
 */
#include "base/ipaddr.h"

#include <vector>

namespace ordaline {

namespace {

constexpr int kGroups6 = 8;  // 16-bit groups in an IPv6 address

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Zones end up in command arguments and rule files, so only characters that
// interface names and numeric scope ids use are taken.
bool zoneChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.';
}

// One dotted-decimal part: 1-3 digits, no leading zero, at most 255.
std::optional<uint8_t> parseOctet(std::string_view s) {
  // "0" and "255" pass; "00", "01", "256" and "1234" fail.
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; i++) {
    size_t dot = s.find('.');
    bool last = i == 3;
    // Requires exactly three dots: each of the first three parts must end at a dot and the fourth
    // must hold none, so "1.2.3" and "1.2.3.4.5" both fail.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto octet = parseOctet(last ? s : s.substr(0, dot));
    if (!octet) return std::nullopt;
    out[i] = *octet;
    if (!last) s.remove_prefix(dot + 1);
  }
  return out;
}

// One group of 1-4 hex digits.
std::optional<uint16_t> parseGroup(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    int v = hexValue(c);
    if (v < 0) return std::nullopt;
    // At most four digits, so the value fits 16 bits without overflow.
    value = value << 4 | static_cast<unsigned>(v);
  }
  return static_cast<uint16_t>(value);
}

// Groups of one side of "::" (or of the whole address when there is none). A dotted
// IPv4 tail is allowed in the last piece when tailAllowed; it counts as two groups.
std::optional<std::vector<uint16_t>> parseGroups(std::string_view s, bool tailAllowed) {
  std::vector<uint16_t> groups;
  // An empty side is legal next to "::" and yields no groups; a stray leading or trailing single
  // colon leaves an empty piece, which parseGroup rejects.
  if (s.empty()) return groups;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    std::string_view piece = s.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos && tailAllowed && piece.find('.') != std::string_view::npos) {
      auto v4 = parse4(piece);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    auto group = parseGroup(piece);
    if (!group) return std::nullopt;
    groups.push_back(*group);
    if (colon == std::string_view::npos) return groups;
    start = colon + 1;
  }
}

std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  size_t gap = s.find("::");
  std::vector<uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    // Without "::" all eight groups must be spelled out.
    auto all = parseGroups(s, true);
    if (!all || all->size() != kGroups6) return std::nullopt;
    head = *all;
  } else {
    std::string_view after = s.substr(gap + 2);
    // The search starts after the first "::", so ":::" splits into "" and ":" and then fails on
    // the tail's empty piece.
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // The head may not end in a dotted IPv4 part; only the tail can.
    auto h = parseGroups(s.substr(0, gap), false);
    auto t = parseGroups(after, true);
    // "::" stands for at least one zero group.
    if (!h || !t || h->size() + t->size() >= kGroups6) return std::nullopt;
    head = *h;
    tail = *t;
  }
  std::array<uint8_t, 16> out{};
  auto put = [&](size_t index, uint16_t group) {
    out[2 * index] = static_cast<uint8_t>(group >> 8);
    out[2 * index + 1] = static_cast<uint8_t>(group);
  };
  for (size_t i = 0; i < head.size(); i++) put(i, head[i]);
  // Tail groups are right-aligned: "fe80::1" puts 0xfe80 at index 0 and 1 at index 7, and indices
  // 1 to 6 keep the zeros out started with.
  for (size_t i = 0; i < tail.size(); i++) put(kGroups6 - tail.size() + i, tail[i]);
  return out;
}

std::string dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string hexGroup(uint16_t g) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    int nib = (g >> shift) & 15;
    // Leading zero digits are dropped, but the last digit is always written, so a zero group
    // prints "0" and 0x0db8 prints "db8".
    if (nib != 0 || started || shift == 0) {
      out += digits[nib];
      started = true;
    }
  }
  return out;
}

// Compressed form: the longest run of two or more zero groups becomes "::", the first
// such run when two are equally long.
std::string compressed6(const std::array<uint8_t, 16>& b) {
  uint16_t g[kGroups6];
  for (int i = 0; i < kGroups6; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < kGroups6;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < kGroups6 && g[j] == 0) j++;
    // Only a strictly longer run replaces the best, so the earlier of two equal runs wins:
    // 2001:db8:0:0:1:0:0:1 prints as "2001:db8::1:0:0:1".
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A lone zero group stays "0" rather than becoming "::".
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < kGroups6; i++) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; the next group gets no extra ':' because out already ends in
      // one, so all zeros print "::" and ::1 prints "::1".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += hexGroup(g[i]);
  }
  return out;
}

}  // namespace

IPAddr IPAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return v4({a, b, c, d}); }

IPAddr IPAddr::v4(const std::array<uint8_t, 4>& bytes) {
  IPAddr out;
  // Only bytes 0 to 3 are written; the other twelve keep their zero default.
  for (int i = 0; i < 4; i++) out.bytes_[i] = bytes[i];
  out.bits_ = 32;
  return out;
}

IPAddr IPAddr::v6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IPAddr out;
  out.bytes_ = bytes;
  out.bits_ = 128;
  out.zone_ = std::move(zone);
  return out;
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  // Colon-free text is IPv4, so an IPv4 text with "%zone" fails in parse4.
  if (text.find(':') == std::string_view::npos) {
    auto b = parse4(text);
    if (!b) return std::nullopt;
    return v4(*b);
  }
  std::string zone;
  size_t percent = text.find('%');
  // The zone is cut off before parse6 sees the text and must not be empty.
  if (percent != std::string_view::npos) {
    std::string_view z = text.substr(percent + 1);
    if (z.empty()) return std::nullopt;
    for (char c : z) {
      if (!zoneChar(c)) return std::nullopt;
    }
    zone = std::string(z);
    text = text.substr(0, percent);
  }
  auto b = parse6(text);
  if (!b) return std::nullopt;
  return v6(*b, std::move(zone));
}

bool IPAddr::is4in6() const {
  if (!is6()) return false;
  // A 4-in-6 address is ten zero bytes, then 0xff 0xff, then the IPv4 bytes.
  for (int i = 0; i < 10; i++) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddr IPAddr::unmap() const {
  if (!is4in6()) return *this;
  // The IPv4 result has no zone, so unmapping also drops one.
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

IPAddr IPAddr::withoutZone() const {
  IPAddr out = *this;
  out.zone_.clear();
  return out;
}

bool IPAddr::isLoopback() const {
  if (is4()) return bytes_[0] == 127;
  if (!is6()) return false;
  for (int i = 0; i < 15; i++) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

std::string IPAddr::str() const {
  if (is4()) return dotted(bytes_.data());
  if (!is6()) return "invalid IP";
  // A 4-in-6 address keeps its dotted tail rather than going through compressed6.
  std::string out = is4in6() ? "::ffff:" + dotted(bytes_.data() + 12) : compressed6(bytes_);
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::parse(text.substr(0, slash));
  if (!addr || !addr->zone().empty()) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  // Plain decimal: no sign, no leading zero, at most three digits.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (!isDigit(c)) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // The length is at most 999 here, so bits cannot overflow; the family limit is 32 or 128.
  if (bits > addr->bitLen()) return std::nullopt;
  return IPPrefix(*addr, bits);
}

IPPrefix IPPrefix::masked() const {
  if (!valid()) return *this;
  std::array<uint8_t, 16> b = addr_.bytes();
  int total = addr_.bitLen();
  for (int bit = bits_; bit < total; bit++) b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  // Rebuilding through v4 or v6 leaves the result without a zone.
  IPAddr a = addr_.is4() ? IPAddr::v4(b[0], b[1], b[2], b[3]) : IPAddr::v6(b);
  return IPPrefix(a, bits_);
}

bool IPPrefix::contains(const IPAddr& a) const {
  if (!valid() || a.bitLen() != addr_.bitLen()) return false;
  const auto& x = addr_.bytes();
  const auto& y = a.bytes();
  for (int bit = 0; bit < bits_; bit++) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((x[bit / 8] & m) != (y[bit / 8] & m)) return false;
  }
  return true;
}

std::string IPPrefix::str() const { return addr_.str() + "/" + std::to_string(bits_); }

}  // namespace ordaline
