// The engine's UDP transport: where encrypted datagrams leave and arrive. The real
// one holds an IPv4 and an IPv6 socket on the same port; tests use an in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "wg/endpoint.h"

namespace ordaline::wg {

struct datagram {
  uint8_t* data = nullptr;
  size_t size = 0;         // receive: capacity in, length out; send: length
  endpoint ep;             // receive: the source; send: the destination
  bool truncated = false;  // receive: larger than the buffer (and so dropped)
};

class udpBind {
 public:
  virtual ~udpBind() = default;

  // Opens the sockets on `port` (0: the system picks one, the same for both
  // families), closing any that were open. An error leaves the bind closed.
  virtual Error open(uint16_t port) = 0;
  // The port the sockets are bound to; 0 while closed.
  virtual uint16_t port() const = 0;
  virtual void close() = 0;
  // Applies a firewall mark to outgoing datagrams (0 clears it).
  virtual Error setMark(uint32_t mark) = 0;

  // Receives up to `count` waiting datagrams without blocking, into msgs[i].data
  // (msgs[i].size is its capacity). Returns how many arrived; 0 when none waits.
  virtual int receive(datagram* msgs, int count) = 0;
  // Sends `count` datagrams (either family, in any mix); returns how many left.
  virtual int send(const datagram* msgs, int count) = 0;

  // Descriptors that poll readable while datagrams wait (at most 2); returns how many.
  virtual int pollFds(int fds[2]) const = 0;
};

// The standard transport: dual-stack UDP sockets with batched system calls. IPv6 is
// skipped when the system has none.
std::unique_ptr<udpBind> newUdpBind();

}  // namespace ordaline::wg
