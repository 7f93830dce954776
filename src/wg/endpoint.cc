/*
 * Converts a peer's UDP address between socket form, text and the bytes a handshake cookie is
 * bound to, and compares two addresses. Every method branches on the address family stored in the
 * union. An endpoint whose family is neither IPv4 nor IPv6 reports port 0 and an empty string.
 */
#include "wg/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace ordaline::wg {

uint16_t endpoint::port() const {
  if (is6()) return ntohs(addr.v6.sin6_port);
  if (addr.sa.sa_family == AF_INET) return ntohs(addr.v4.sin_port);
  return 0;
}

std::string endpoint::str() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (is6()) {
    inet_ntop(AF_INET6, &addr.v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port());
  }
  if (addr.sa.sa_family == AF_INET) {
    inet_ntop(AF_INET, &addr.v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
  }
  return "";
}

std::optional<endpoint> endpoint::parse(std::string_view text) {
  auto hp = splitHostPort(text);
  if (hp.err || hp.value.host.empty() || hp.value.port.empty()) return std::nullopt;
  auto port = parseUint64(hp.value.port);
  if (port.err || port.value > 65535) return std::nullopt;
  endpoint e;
  bool bracketed = !text.empty() && text.front() == '[';
  if (!bracketed && inet_pton(AF_INET, hp.value.host.c_str(), &e.addr.v4.sin_addr) == 1) {
    e.addr.v4.sin_family = AF_INET;
    e.addr.v4.sin_port = htons(static_cast<uint16_t>(port.value));
    return e;
  }
  if (bracketed && inet_pton(AF_INET6, hp.value.host.c_str(), &e.addr.v6.sin6_addr) == 1) {
    e.addr.v6.sin6_family = AF_INET6;
    e.addr.v6.sin6_port = htons(static_cast<uint16_t>(port.value));
    return e;
  }
  return std::nullopt;
}

// A family other than IPv4 or IPv6, or a len shorter than that family's struct, returns the zeroed
// endpoint, whose valid() is false. For IPv6 the flow information is zeroed while the scope id is
// kept.
endpoint endpoint::fromSockaddr(const sockaddr* sa, socklen_t len) {
  endpoint e;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    std::memcpy(&e.addr.v4, sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(&e.addr.v6, sa, sizeof(sockaddr_in6));
    e.addr.v6.sin6_flowinfo = 0;
  }
  return e;
}

// IPv6 gives 16 address bytes and then 2 port bytes (18 in all); any other family is read as IPv4
// and gives 4 + 2 = 6. The port bytes are copied in network order, as stored.
size_t endpoint::identityBytes(uint8_t out[18]) const {
  if (is6()) {
    std::memcpy(out, &addr.v6.sin6_addr, 16);
    std::memcpy(out + 16, &addr.v6.sin6_port, 2);
    return 18;
  }
  std::memcpy(out, &addr.v4.sin_addr, 4);
  std::memcpy(out + 4, &addr.v4.sin_port, 2);
  return 6;
}

// For IPv6 the scope id must match as well, so the same link-local address on two interfaces
// compares unequal. Two endpoints of no known family compare equal.
bool endpoint::operator==(const endpoint& o) const {
  if (addr.sa.sa_family != o.addr.sa.sa_family) return false;
  if (is6()) {
    return addr.v6.sin6_port == o.addr.v6.sin6_port &&
           std::memcmp(&addr.v6.sin6_addr, &o.addr.v6.sin6_addr, 16) == 0 &&
           addr.v6.sin6_scope_id == o.addr.v6.sin6_scope_id;
  }
  if (addr.sa.sa_family == AF_INET) {
    return addr.v4.sin_port == o.addr.v4.sin_port &&
           addr.v4.sin_addr.s_addr == o.addr.v4.sin_addr.s_addr;
  }
  return true;
}

}  // namespace ordaline::wg
