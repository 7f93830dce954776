// Dual-stack UDP: one IPv4 socket and one IPv6-only socket bound to the same port, so
// each family's datagrams keep their plain addresses (no 4-in-6 mapping).
#include "wg/bind.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "platform/udpbatch.h"

namespace ordaline::wg {
namespace {

// This sets the size of the udpMessage arrays on the stack, which caps both a receive and each
// send run.
constexpr int kMaxBatch = 128;               // datagrams per system call
constexpr int kSocketBufferBytes = 4 << 20;  // room for bursts between reads
constexpr int kRandomPortAttempts = 10;      // tries to find a port free in both families

// Returns the descriptor, or -1 with the errno in *err. The socket is nonblocking, so receive
// returns at once when nothing waits.
int openSocket(int family, uint16_t port, int* err) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int one = 1;
  // Without this, the IPv6 socket could also claim the IPv4 port and deliver IPv4 peers as mapped
  // addresses.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  setSocketBuffers(fd, kSocketBufferBytes);
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  int rc;
  if (family == AF_INET6) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  } else {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  }
  if (rc < 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return 0;
  return ntohs(a.sin6_port);  // sin_port and sin6_port sit at the same offset
}

class realBind final : public udpBind {
 public:
  ~realBind() override { close(); }

  Error open(uint16_t port) override {
    // Closing first means a failed open leaves both descriptors at -1 and the port at 0.
    close();
    // A fixed port gets one try. With port 0, the number the IPv4 socket got may be taken for
    // IPv6, so a fresh pick is tried, up to 10 times.
    int attempts = port == 0 ? kRandomPortAttempts : 1;
    Error last;
    for (int i = 0; i < attempts; i++) {
      last = openPair(port);
      if (!last) return {};
    }
    return last;
  }

  uint16_t port() const override { return port_; }

  void close() override {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    port_ = 0;
  }

  Error setMark(uint32_t mark) override {
    for (int fd : fds_) {
      if (fd < 0) continue;
      if (Error e = setSocketMark(fd, mark)) return e;
    }
    return {};
  }

  int receive(datagram* msgs, int count) override {
    // Clamped because um below holds only kMaxBatch entries.
    if (count > kMaxBatch) count = kMaxBatch;
    int total = 0;
    for (int fd : fds_) {
      // IPv4 fills first and IPv6 gets the remaining slots. With count 128 and 100 IPv4 datagrams
      // waiting, the IPv6 socket is asked for 28.
      if (fd < 0 || total == count) continue;
      udpMessage um[kMaxBatch];
      int want = count - total;
      for (int i = 0; i < want; i++) {
        um[i].data = msgs[total + i].data;
        um[i].size = msgs[total + i].size;
      }
      int n = udpReceiveBatch(fd, um, want);
      for (int i = 0; i < n; i++) {
        datagram& d = msgs[total + i];
        d.size = um[i].size;
        d.truncated = um[i].truncated;
        d.ep = endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&um[i].addr), um[i].addrLen);
      }
      // A negative return, an error, counts as nothing received from that socket.
      if (n > 0) total += n;
    }
    return total;
  }

  int send(const datagram* msgs, int count) override {
    int sent = 0;
    udpMessage um[kMaxBatch];
    // Runs of one family go out in one call each.
    int i = 0;
    while (i < count) {
      // Consecutive datagrams of one family form a run. Families 4, 4, 6, 4 make three calls, of
      // 2, 1 and 1 datagrams.
      int family = msgs[i].ep.addr.sa.sa_family;
      int fd = family == AF_INET6 ? fds_[1] : fds_[0];
      int n = 0;
      while (i + n < count && n < kMaxBatch && msgs[i + n].ep.addr.sa.sa_family == family) {
        const datagram& d = msgs[i + n];
        um[n].data = d.data;
        um[n].size = d.size;
        std::memcpy(&um[n].addr, &d.ep.addr, d.ep.len());
        um[n].addrLen = d.ep.len();
        n++;
      }
      // When the run's socket is closed or its first endpoint is invalid, the whole run is skipped
      // and not counted, but i still advances past it.
      if (fd >= 0 && msgs[i].ep.valid()) {
        int r = udpSendBatch(fd, um, n);
        if (r > 0) sent += r;
      }
      i += n;
    }
    return sent;
  }

  // Only open descriptors are reported, so with IPv6 absent this returns 1.
  int pollFds(int fds[2]) const override {
    int n = 0;
    for (int fd : fds_) {
      if (fd >= 0) fds[n++] = fd;
    }
    return n;
  }

 private:
  // IPv4 first: with port 0 it picks the number the IPv6 socket then takes too.
  Error openPair(uint16_t port) {
    int err = 0;
    int fd4 = openSocket(AF_INET, port, &err);
    if (fd4 < 0) return Error(strf("listen on UDP port %u: %s", port, strerror(err)));
    uint16_t chosen = boundPort(fd4);
    int fd6 = openSocket(AF_INET6, chosen, &err);
    // A system without IPv6 leaves fd6 at -1 and the bind runs on IPv4 alone. Any other IPv6 error
    // undoes the IPv4 socket.
    if (fd6 < 0 && err != EAFNOSUPPORT && err != EADDRNOTAVAIL) {
      ::close(fd4);
      return Error(strf("listen on UDP port %u (IPv6): %s", chosen, strerror(err)));
    }
    fds_[0] = fd4;
    fds_[1] = fd6;
    port_ = chosen;
    return {};
  }

  int fds_[2] = {-1, -1};  // IPv4, IPv6
  uint16_t port_ = 0;
};

}  // namespace

// Returns a closed bind; open must be called before receive or send.
std::unique_ptr<udpBind> newUdpBind() {
  return std::make_unique<realBind>();
}

}  // namespace ordaline::wg
