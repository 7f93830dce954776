// TUN on macOS: a utun interface is a kernel control socket (PF_SYSTEM,
// "com.apple.net.utun_control"); connecting with unit 0 lets the system pick the
// number. Every packet carries a 4-byte address-family header, which this file adds on
// write and strips on read so the engine sees bare IP packets. Closing the socket
// removes the interface.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/tun.h"

namespace ordaline {
namespace {

// The family word is read and written through its own iovec, so packet buffers hold only the IP
// bytes.
constexpr size_t kFamilyHeaderBytes = 4;

// Owns the control socket descriptor; close() sets it to -1, so repeated closes and any later read
// or write return -1 instead of using a stale descriptor.
class darwinTun final : public tunDevice {
 public:
  darwinTun(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  ~darwinTun() override { close(); }
  const std::string& name() const override { return name_; }
  int mtu() const override { return mtu_; }
  int pollFd() const override { return fd_; }

  // Fills up to count buffers of capacity bytes each and stores each packet length, without the
  // header, in sizes. It stops at EAGAIN with the number read; on another error it returns the
  // number read so far, or -1 when there are none.
  int readPackets(uint8_t* const* bufs, size_t capacity, size_t* sizes, int count) override {
    if (fd_ < 0) return -1;
    int n = 0;
    while (n < count) {
      uint32_t family;
      struct iovec iov[2] = {{&family, kFamilyHeaderBytes}, {bufs[n], capacity}};
      ssize_t r = ::readv(fd_, iov, 2);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return n > 0 ? n : -1;
      }
      // A read no longer than the header carries no packet, so it takes no slot.
      if (static_cast<size_t>(r) <= kFamilyHeaderBytes) continue;
      sizes[n++] = static_cast<size_t>(r) - kFamilyHeaderBytes;
    }
    return n;
  }

  // Returns how many packets the kernel accepted; empty packets are skipped and failed writes are
  // not retried, so the result can be less than count.
  int writePackets(const uint8_t* const* packets, const size_t* sizes, int count) override {
    if (fd_ < 0) return -1;
    int written = 0;
    for (int i = 0; i < count; i++) {
      if (sizes[i] == 0) continue;
      // The IP version is the high nibble of the first byte: 0x45 >> 4 is 4, giving AF_INET, and
      // 0x60 >> 4 is 6, giving AF_INET6. The family goes out in network byte order.
      uint32_t family = htonl((packets[i][0] >> 4) == 6 ? AF_INET6 : AF_INET);
      struct iovec iov[2] = {{&family, kFamilyHeaderBytes},
                             {const_cast<uint8_t*>(packets[i]), sizes[i]}};
      if (::writev(fd_, iov, 2) >= 0) written++;
    }
    return written;
  }

  void close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  std::string name_;
  int mtu_;
};

}  // namespace

// The kernel picks the interface name; nameTemplate appears only in the connect error text.
Result<std::unique_ptr<tunDevice>> createTunDevice(const std::string& nameTemplate, int mtu) {
  using R = Result<std::unique_ptr<tunDevice>>;
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return R::fail(strf("socket: %s", strerror(errno)));
  struct ctl_info info {};
  strlcpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name);
  struct sockaddr_ctl addr {};
  // CTLIOCGINFO converts the utun control name into the numeric id that the connect address needs.
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) {
    ::close(fd);
    return R::fail(strf("utun control: %s", strerror(errno)));
  }
  addr.sc_len = sizeof addr;
  addr.sc_family = AF_SYSTEM;
  addr.ss_sysaddr = AF_SYS_CONTROL;
  addr.sc_id = info.ctl_id;
  addr.sc_unit = 0;  // the system picks the number
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    int err = errno;
    ::close(fd);
    return R::fail(strf("create %s: %s", nameTemplate.c_str(), strerror(err)));
  }
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &len);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The device is built before the MTU is set, so a failure returns through its destructor, which
  // closes the socket and removes the interface.
  auto tun = std::make_unique<darwinTun>(fd, name, mtu);
  // The datagram socket serves only as a handle for the MTU ioctl; errno is saved before that
  // socket is closed.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr {};
  strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
  ifr.ifr_mtu = mtu;
  int rc = s < 0 ? -1 : ::ioctl(s, SIOCSIFMTU, &ifr);
  int err = errno;
  if (s >= 0) ::close(s);
  if (rc < 0) return R::fail(strf("set MTU %d on %s: %s", mtu, name, strerror(err)));
  return R{std::move(tun), {}};
}

}  // namespace ordaline
