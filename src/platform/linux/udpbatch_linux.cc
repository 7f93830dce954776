/*
 * Moves UDP datagrams with recvmmsg and sendmmsg, at most kMaxBatch per system call, working in
 * place on the caller's udpMessage array. Both directions retry on EINTR and never block. Receive
 * makes one call, while send loops over chunks of the array until every datagram is taken or a
 * hard error ends it.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "base/format.h"
#include "platform/udpbatch.h"

namespace ordaline {
namespace {
constexpr int kMaxBatch = 128;  // datagrams per system call
}

int udpReceiveBatch(int fd, udpMessage* msgs, int count) {
  // A larger request is cut to 128, so a request for 200 gets at most 128 and the caller reads
  // again.
  if (count > kMaxBatch) count = kMaxBatch;
  mmsghdr hdrs[kMaxBatch];
  iovec iovs[kMaxBatch];
  for (int i = 0; i < count; i++) {
    iovs[i] = {msgs[i].data, msgs[i].size};
    hdrs[i] = {};
    hdrs[i].msg_hdr.msg_name = &msgs[i].addr;
    hdrs[i].msg_hdr.msg_namelen = sizeof msgs[i].addr;
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(fd, hdrs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // An empty queue is reported as 0 rather than as an error.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  for (int i = 0; i < n; i++) {
    msgs[i].size = hdrs[i].msg_len;
    msgs[i].addrLen = hdrs[i].msg_hdr.msg_namelen;
    msgs[i].truncated = (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  return n;
}

int udpSendBatch(int fd, const udpMessage* msgs, int count) {
  int sent = 0;
  while (sent < count) {
    int chunk = count - sent > kMaxBatch ? kMaxBatch : count - sent;
    mmsghdr hdrs[kMaxBatch];
    iovec iovs[kMaxBatch];
    for (int i = 0; i < chunk; i++) {
      const udpMessage& m = msgs[sent + i];
      iovs[i] = {m.data, m.size};
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_name = const_cast<sockaddr_in6*>(&m.addr);
      hdrs[i].msg_hdr.msg_namelen = m.addrLen;
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = ::sendmmsg(fd, hdrs, static_cast<unsigned>(chunk), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // sendmmsg returns -1 only when the chunk's first datagram fails; a later failure shows up as
    // a short n, and the next pass starts at that datagram.
    if (n < 0) {
      // A full send buffer or an unreachable destination drops the rest of this run;
      // the protocol recovers the way it does from loss on the path.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENETUNREACH ||
          errno == EHOSTUNREACH || errno == EPERM || errno == ECONNREFUSED || errno == EINVAL ||
          errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) {
        sent++;  // skip the datagram that failed and go on with the rest
        continue;
      }
      return sent > 0 ? sent : -1;
    }
    sent += n;
  }
  return sent;
}

void setSocketBuffers(int fd, int bytes) {
  // The FORCE options go past the system's cap but need CAP_NET_ADMIN; without it the ordinary
  // option applies, and the kernel caps that value.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) < 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

// SO_MARK also needs CAP_NET_ADMIN, and the error carries the system's reason.
Error setSocketMark(int fd, uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
    return Error(strf("set fwmark: %s", strerror(errno)));
  }
  return {};
}

}  // namespace ordaline
