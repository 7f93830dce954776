// A peer's UDP address (IPv4 or IPv6 and a port) as the socket calls take it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ordaline::wg {

struct endpoint {
  union {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } addr{};

  bool valid() const { return addr.sa.sa_family == AF_INET || addr.sa.sa_family == AF_INET6; }
  bool is6() const { return addr.sa.sa_family == AF_INET6; }
  socklen_t len() const { return is6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  uint16_t port() const;

  // "a.b.c.d:port" or "[v6]:port" (the form the configuration protocol uses).
  std::string str() const;
  // Parses the same forms; the address must be a literal (no host names).
  static std::optional<endpoint> parse(std::string_view text);
  static endpoint fromSockaddr(const sockaddr* sa, socklen_t len);

  // The address and port bytes, which the cookie of a handshake is bound to; returns
  // the number of bytes written to out (at most 18).
  size_t identityBytes(uint8_t out[18]) const;

  bool operator==(const endpoint& o) const;
  bool operator!=(const endpoint& o) const { return !(*this == o); }
};

}  // namespace ordaline::wg
