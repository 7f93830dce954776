/*
 * Serves the configuration protocol over a Unix stream socket. listen creates and binds the
 * socket, and the constructor starts a thread running serve. serve accepts one connection at a
 * time, and handle splits its input at blank lines, answers each request through answerIpcRequest
 * and writes the reply. The destructor writes to the stop pipe so that serve returns, and joins
 * the thread before it closes the socket and removes its file.
 */
#include "wg/ipcsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/format.h"

namespace ordaline::wg {
namespace {

constexpr size_t kMaxRequestBytes = 1 << 20;  // a configuration of many peers fits
constexpr int kClientTimeoutMs = 5000;        // a client that stalls is dropped

// MSG_NOSIGNAL keeps a client that went away from raising SIGPIPE. A short send continues with the
// rest, EINTR retries, and any other failure or a zero return gives false.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A get that fails replies errno=ENODEV with no lines, a set replies with its code alone, and
// anything else gets EPROTO. The set text handed on starts after the 6 bytes of "set=1\n" and
// keeps the blank line, which ends parsing.
SecretString answerIpcRequest(device& dev, std::string_view request) {
  SecretString reply;
  if (request.starts_with("get=1\n")) {
    auto got = dev.ipcGet();
    if (got.err) {
      reply.append(strf("errno=%d\n\n", ENODEV));
      return reply;
    }
    reply.append(got.value.view());
    reply.append("errno=0\n\n");
    return reply;
  }
  if (request.starts_with("set=1\n")) {
    ipcError e = dev.ipcSet(request.substr(6));
    reply.append(strf("errno=%d\n\n", e.code));
    return reply;
  }
  reply.append(strf("errno=%d\n\n", EPROTO));
  return reply;
}

Result<std::unique_ptr<ipcServer>> ipcServer::listen(const std::string& path, device& dev) {
  using R = Result<std::unique_ptr<ipcServer>>;
  sockaddr_un addr{};
  // sun_path needs room for the terminating zero, so a path as long as the field is refused.
  if (path.size() >= sizeof addr.sun_path) return R::fail("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return R::fail(strf("socket: %s", strerror(errno)));
  ::unlink(path.c_str());
  // The umask of 0077 during bind leaves the socket file owner-only. The umask is process-wide and
  // is restored right after bind.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc < 0 || ::listen(fd, 16) < 0) {
    int err = errno;
    ::close(fd);
    return R::fail(strf("listen on %s: %s", path.c_str(), strerror(err)));
  }
  return {std::unique_ptr<ipcServer>(new ipcServer(fd, path, dev)), {}};
}

ipcServer::ipcServer(int fd, std::string path, device& dev)
    : fd_(fd), path_(std::move(path)), dev_(dev) {
  // The stop pipe is made before the thread starts, because serve polls its read end.
  if (::pipe(stopPipe_) == 0) {
    ::fcntl(stopPipe_[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(stopPipe_[1], F_SETFD, FD_CLOEXEC);
  }
  thread_ = std::thread([this] { serve(); });
}

ipcServer::~ipcServer() {
  char one = 1;
  (void)!::write(stopPipe_[1], &one, 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void ipcServer::serve() {
  for (;;) {
    pollfd pf[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(pf, 2, -1) < 0 && errno != EINTR) return;
    // Any event on the stop pipe ends serving, even with a connection waiting.
    if (pf[1].revents != 0) return;
    if ((pf[0].revents & POLLIN) == 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    handle(conn);
    ::close(conn);
  }
}

// Requests on one connection are answered in turn until the client closes.
void ipcServer::handle(int conn) {
  SecretString pending;
  char buf[4096];
  for (;;) {
    // The buffer is checked before reading again, so several requests that arrive in one read are
    // answered in order.
    size_t end = pending.find("\n\n");
    if (end != SecretString::npos) {
      std::string_view req(pending.data(), end + 2);
      SecretString reply = answerIpcRequest(dev_, req);
      if (!writeAll(conn, reply.data(), reply.size())) return;
      pending.erase(0, end + 2);
      continue;
    }
    pollfd pf = {conn, POLLIN, 0};
    // A client that is silent for kClientTimeoutMs, or that closes, ends the connection; any
    // unfinished request is dropped.
    if (::poll(&pf, 1, kClientTimeoutMs) <= 0) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    // The stack buffer is wiped because it may have held keys from a set text.
    wipe(buf, sizeof buf);
    // More than kMaxRequestBytes pending without a blank line drops the connection.
    if (pending.size() > kMaxRequestBytes) return;
  }
}

}  // namespace ordaline::wg
