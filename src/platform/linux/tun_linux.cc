// TUN on Linux: /dev/net/tun with IFF_TUN|IFF_NO_PI, so each read or write is exactly
// one IP packet. The kernel fills in "%d" of the name template. The interface lives
// as long as the descriptor (it is not persistent), so closing it removes it.
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/tun.h"

namespace ordaline {
namespace {

class linuxTun final : public tunDevice {
 public:
  linuxTun(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  ~linuxTun() override { close(); }

  const std::string& name() const override { return name_; }
  int mtu() const override { return mtu_; }
  int pollFd() const override { return fd_; }

  // Linux hands out one packet per read(2) on a plain TUN; the batch is the run of
  // reads until the queue is empty.
  int readPackets(uint8_t* const* bufs, size_t capacity, size_t* sizes, int count) override {
    if (fd_ < 0) return -1;
    int n = 0;
    while (n < count) {
      ssize_t r = ::read(fd_, bufs[n], capacity);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return n > 0 ? n : -1;
      }
      sizes[n++] = static_cast<size_t>(r);
    }
    return n;
  }

  int writePackets(const uint8_t* const* packets, const size_t* sizes, int count) override {
    if (fd_ < 0) return -1;
    int written = 0;
    for (int i = 0; i < count; i++) {
      ssize_t r;
      do {
        r = ::write(fd_, packets[i], sizes[i]);
      } while (r < 0 && errno == EINTR);
      if (r < 0 && errno == EBADF) return -1;
      if (r >= 0) written++;  // a packet the stack refuses (EINVAL, ENOBUFS) is skipped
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

Error setMtu(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error(strf("socket: %s", strerror(errno)));
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  int rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  int err = errno;
  ::close(s);
  if (rc < 0) return Error(strf("set MTU %d on %s: %s", mtu, name.c_str(), strerror(err)));
  return {};
}

}  // namespace

Result<std::unique_ptr<tunDevice>> createTunDevice(const std::string& nameTemplate, int mtu) {
  using R = Result<std::unique_ptr<tunDevice>>;
  if (nameTemplate.empty() || nameTemplate.size() >= IFNAMSIZ) {
    return R::fail(strf("interface name %s is empty or too long", quote(nameTemplate).c_str()));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return R::fail(strf("open /dev/net/tun: %s", strerror(errno)));
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, nameTemplate.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return R::fail(strf("create %s: %s", nameTemplate.c_str(), strerror(err)));
  }
  std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  auto tun = std::make_unique<linuxTun>(fd, name, mtu);
  if (Error e = setMtu(name, mtu)) return R::fail(e);  // tun's destructor removes it
  return R{std::move(tun), {}};
}

}  // namespace ordaline
