// The daemon's own DNS client for endpoint names: never the system resolver, never a
// hosts file. Every socket is UDP, bound to the wildcard address and local port 997 and
// to the physical interface before it connects, so the queries leave outside the tunnel
// and pass the DNS lock.
#include <ares.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "netcfg/dnslock.h"
#include "platform/boundif.h"
#include "upkeep/upkeep.h"

namespace ordaline {

namespace {

struct lookupState {
  bool done = false;
  std::vector<IPAddr> addrs;
};

struct socketSetup {
  unsigned int ifindex = 0;
};

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// The client makes its sockets through these functions, so each one is bound (local
// port 997, the physical interface) before it connects.
ares_socket_t openSocket(int domain, int type, int protocol, void* data) {
  // Only UDP: answers cut short are taken as they are, never retried over TCP.
  if (type != SOCK_DGRAM) {
    errno = EPROTONOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  auto* setup = static_cast<socketSetup*>(data);
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return ARES_SOCKET_BAD;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage local{};
  socklen_t localLen = 0;
  if (domain == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&local);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(kLookupPort);
    localLen = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&local);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = htons(kLookupPort);
    localLen = sizeof *sin;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0 ||
      boundIf(fd, setup->ifindex, domain == AF_INET6)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return ARES_SOCKET_BAD;
  }
  return fd;
}

int closeSocket(ares_socket_t fd, void*) {
  return ::close(fd);
}

// UDP connects at once; there is nothing for the 4 s connect time-out to wait for.
int connectSocket(ares_socket_t fd, const struct sockaddr* addr, ares_socklen_t len, void*) {
  return ::connect(fd, addr, len);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, struct sockaddr* from,
                         ares_socklen_t* fromLen, void*) {
  return ::recvfrom(fd, buf, len, flags, from, fromLen);
}

ares_ssize_t sendVector(ares_socket_t fd, const struct iovec* vec, int count, void*) {
  return ::writev(fd, vec, count);
}

const ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket, receiveFrom,
                                                sendVector};

void collect(void* arg, int status, int, struct ares_addrinfo* result) {
  auto* state = static_cast<lookupState*>(arg);
  state->done = true;
  if (status != ARES_SUCCESS || result == nullptr) {
    if (result) ares_freeaddrinfo(result);
    return;
  }
  for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
    if (node->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(node->ai_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      state->addrs.push_back(IPAddr::v4(b));
    } else if (node->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(node->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      state->addrs.push_back(IPAddr::v6(b).unmap());
    }
  }
  ares_freeaddrinfo(result);
}

// Drives the client until the lookup finishes or the deadline passes.
void runUntilDone(ares_channel channel, const lookupState& state) {
  auto deadline = std::chrono::steady_clock::now() + kLookupDeadline;
  while (!state.done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back(pollfd{socks[i], events, 0});
    }
    timeval maxWait{left.count() / 1000, static_cast<long>((left.count() % 1000) * 1000)};
    timeval wait{};
    ares_timeout(channel, &maxWait, &wait);
    int ms = static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
    ::poll(fds.data(), fds.size(), ms > 0 ? ms : 1);
    if (fds.empty()) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const auto& p : fds) {
      ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
  }
}

std::vector<IPAddr> lookupVia(const std::string& host, const IPAddr& resolver, socketSetup& setup) {
  ares_options opts{};
  opts.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opts.timeout = 1500;  // ms per try; three tries fit the deadline
  opts.tries = 3;
  char lookups[] = "b";  // DNS only: no hosts file
  opts.lookups = lookups;
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS) return {};

  std::string text = resolver.str();
  std::string server = text.find(':') != std::string::npos ? "[" + text + "]:53" : text + ":53";
  lookupState state;
  if (ares_set_servers_ports_csv(channel, server.c_str()) == ARES_SUCCESS) {
    ares_set_socket_functions(channel, &kSocketFunctions, &setup);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // No sorting: sorting probes routes with sockets of its own, outside our rules.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, collect, &state);
    runUntilDone(channel, state);
  }
  ares_destroy(channel);  // cancels what is still running; `collect` may run here
  return state.addrs;
}

}  // namespace

std::vector<IPAddr> resolveOutside(const std::string& host, const std::string& iface,
                                   const std::vector<IPAddr>& resolvers) {
  socketSetup setup;
  setup.ifindex = ::if_nametoindex(iface.c_str());
  if (setup.ifindex == 0) return {};
  initLibrary();
  for (const IPAddr& resolver : resolvers) {
    std::vector<IPAddr> addrs = lookupVia(host, resolver, setup);
    if (!addrs.empty()) return addrs;
  }
  return {};
}

}  // namespace ordaline
