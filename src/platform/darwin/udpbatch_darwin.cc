// macOS has no public batch calls for UDP; one call per datagram.
#include <errno.h>
#include <sys/socket.h>

#include "platform/udpbatch.h"

namespace ordaline {

int udpReceiveBatch(int fd, udpMessage* msgs, int count) {
  int n = 0;
  for (; n < count; n++) {
    iovec iov{msgs[n].data, msgs[n].size};
    msghdr h{};
    h.msg_name = &msgs[n].addr;
    h.msg_namelen = sizeof msgs[n].addr;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    ssize_t r = ::recvmsg(fd, &h, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return n > 0 ? n : -1;
    }
    msgs[n].size = static_cast<size_t>(r);
    msgs[n].addrLen = h.msg_namelen;
    msgs[n].truncated = (h.msg_flags & MSG_TRUNC) != 0;
  }
  return n;
}

int udpSendBatch(int fd, const udpMessage* msgs, int count) {
  for (int i = 0; i < count; i++) {
    ::sendto(fd, msgs[i].data, msgs[i].size, 0, reinterpret_cast<const sockaddr*>(&msgs[i].addr),
             msgs[i].addrLen);
  }
  return count;
}

void setSocketBuffers(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// macOS has no fwmark; a mark of 0 is accepted so configurations without one apply.
Error setSocketMark(int, uint32_t mark) {
  if (mark == 0) return {};
  return Error("fwmark is not supported on this system");
}

}  // namespace ordaline
