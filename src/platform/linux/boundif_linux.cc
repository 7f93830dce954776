/*
 * Binds a socket to one network interface by its index, so its traffic uses only that interface,
 * and returns the system's reason on failure.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/boundif.h"

namespace ordaline {

Error boundIf(int fd, unsigned int ifindex, bool ipv6) {
  (void)ipv6;  // one option serves both families here
  int index = static_cast<int>(ifindex);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
    return Error(std::string("bind to interface: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace ordaline
