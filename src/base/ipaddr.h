// IP addresses and prefixes of both families, as values. Every address the daemon
// prints (route commands, pf rules, DNS lists, log lines) goes through str().
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ordaline {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid (zero) address: valid() is false

  static IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr v4(const std::array<uint8_t, 4>& bytes);
  static IPAddr v6(const std::array<uint8_t, 16>& bytes, std::string zone = "");

  // Dotted-decimal IPv4 (four decimal parts 0-255, no leading zeros), or IPv6 in any
  // standard text form, with an embedded dotted IPv4 tail and an optional "%zone".
  // "::ffff:1.2.3.4" stays an IPv6 (4-in-6) address. A zone is letters, digits, "-",
  // "_" and "." (interface names, scope numbers). Anything else: nullopt.
  static std::optional<IPAddr> parse(std::string_view text);

  bool valid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  bool is4in6() const;     // ::ffff:a.b.c.d
  IPAddr unmap() const;    // a 4-in-6 address as IPv4, anything else unchanged
  IPAddr withoutZone() const;
  bool isLoopback() const; // 127.0.0.0/8 or ::1
  int bitLen() const { return bits_; }
  const std::string& zone() const { return zone_; }

  // IPv4 in bytes[0..3]; IPv6 in bytes[0..15].
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  std::array<uint8_t, 4> bytes4() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

  // Canonical text: dotted decimal for IPv4; RFC 5952 lowercase compressed form for
  // IPv6, "::ffff:a.b.c.d" for a 4-in-6 address, "%zone" appended when set.
  std::string str() const;

  auto operator<=>(const IPAddr&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t bits_ = 0;  // 0 invalid, 32, 128
  std::string zone_;
};

class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  // "address/length" with a decimal length within the family's range; no zone.
  static std::optional<IPPrefix> parse(std::string_view text);

  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= addr_.bitLen(); }
  IPPrefix masked() const;  // host bits cleared
  bool contains(const IPAddr& a) const;  // same family only; a zone is not compared
  std::string str() const;  // addr().str() + "/" + bits

  auto operator<=>(const IPPrefix&) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

}  // namespace ordaline
