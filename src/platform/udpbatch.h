// Batched UDP I/O: many datagrams per system call where the platform allows it
// (recvmmsg/sendmmsg on Linux), one call per datagram elsewhere.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace ordaline {

struct udpMessage {
  uint8_t* data = nullptr;
  size_t size = 0;      // receive: capacity in, length out; send: length
  sockaddr_in6 addr{};  // large enough for either family
  socklen_t addrLen = 0;
  bool truncated = false;  // receive: the datagram was larger than the buffer
};

// Receives up to `count` waiting datagrams without blocking; returns how many (0 when
// none waits) or -1 on a socket error.
int udpReceiveBatch(int fd, udpMessage* msgs, int count);

// Sends `count` datagrams; returns how many the system took, or -1 on error.
int udpSendBatch(int fd, const udpMessage* msgs, int count);

// Sets the receive and send buffers to `bytes` each, past the system's usual cap
// where a privileged process may; large buffers absorb bursts while the reader is
// busy with the previous batch.
void setSocketBuffers(int fd, int bytes);

// Marks the socket's packets for policy routing (fwmark); 0 clears it.
Error setSocketMark(int fd, uint32_t mark);

}  // namespace ordaline
