/*
 * Binds a socket to one interface index on macOS, with the IPv4 or IPv6 option chosen by the ipv6
 * flag.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/boundif.h"

namespace ordaline {

Error boundIf(int fd, unsigned int ifindex, bool ipv6) {
  // The option expects a 32-bit integer, so the index is copied into one.
  uint32_t index = ifindex;
  int rc = ipv6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &index, sizeof index)
                : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index);
  if (rc != 0) return Error(std::string("bind to interface: ") + std::strerror(errno));
  return {};
}

}  // namespace ordaline
