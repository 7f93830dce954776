#include "daemon/serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <semaphore>
#include <thread>

#include "daemon/patterns.h"
#include "daemon/version.h"

namespace ordaline {

namespace {

using steadyClock = std::chrono::steady_clock;

// Waits until `fd` is readable or the deadline passes; false on timeout.
bool waitReadable(int fd, steadyClock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read that follows reports the failure
  }
}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed reply is ignored: the client went away
    done += static_cast<size_t>(n);
  }
}

response pingReply() {
  response r = okReply();
  r.Version = versionText();
  return r;
}

response listReply(tunnels& reg) {
  response r = okReply();
  r.Running = reg.running();
  return r;
}

response statsReply(const std::string& name, tunnels& reg) {
  if (!validTunnelName(name)) return errorReply("invalid tunnel name");
  Result<statsResult> s = reg.stats(name);
  if (s.err) return errorReply(s.err.message());
  response r = okReply();
  r.Rx = s.value.rx;
  r.Tx = s.value.tx;
  r.Handshake = s.value.handshake;
  return r;
}

// Authorization comes before anything else, so an unauthorized caller learns nothing,
// not even whether the name is valid.
response upReply(const std::string& name, const SecretString& config, int fd, tunnels& reg,
                 authorizer& auth) {
  if (Error e = auth.check(fd)) return errorReply(e.message());
  if (Error e = reg.upFromText(name, config.view())) return errorReply(e.message());
  return okReply();
}

response downReply(const std::string& name, int fd, tunnels& reg, authorizer& auth) {
  if (Error e = auth.check(fd)) return errorReply(e.message());
  if (!validTunnelName(name)) return errorReply("invalid tunnel name");
  if (Error e = reg.down(name)) return errorReply(e.message());
  return okReply();
}

}  // namespace

lineResult readRequestLine(int fd, std::chrono::milliseconds timeout, size_t maxBytes) {
  lineResult result;
  SecretString& buf = result.bytes;
  auto deadline = steadyClock::now() + timeout;
  for (;;) {
    if (!waitReadable(fd, deadline)) {
      result.status = lineStatus::timedOut;
      break;
    }
    size_t have = buf.size();
    // One byte beyond the bound is enough to know that the line is too long.
    size_t want = std::min(kReadBufferBytes, maxBytes + 1 - have);
    buf.resize(have + want);
    ssize_t n = ::recv(fd, buf.data() + have, want, 0);
    if (n < 0 && errno == EINTR) {
      buf.resize(have);
      continue;
    }
    buf.resize(have + static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0) {  // end of stream or failure: a line cut short is decoded all the same
      result.status = have == 0 ? lineStatus::closed : lineStatus::line;
      break;
    }
    size_t nl = std::string_view(buf).find('\n', have);
    if (nl != std::string_view::npos && nl < maxBytes) {
      buf.resize(nl + 1);  // anything after the first line is ignored
      result.status = lineStatus::line;
      break;
    }
    if (buf.size() > maxBytes || nl != std::string_view::npos) {
      result.status = lineStatus::tooLong;
      break;
    }
  }
  if (result.status != lineStatus::line) buf.clear();
  return result;
}

response handle(const std::string& op, const std::string& name, const SecretString& config, int fd,
                tunnels& reg, authorizer& auth) {
  if (op == "up") return upReply(name, config, fd, reg, auth);
  if (op == "down") return downReply(name, fd, reg, auth);
  if (op == "list") return listReply(reg);
  if (op == "ping") return pingReply();
  if (op == "stats") return statsReply(name, reg);
  return errorReply("unknown op");
}

namespace {

void answer(int fd, tunnels& reg, authorizer& auth) {
  lineResult line = readRequestLine(fd, kReadTimeout, kMaxLineBytes);
  response reply;
  switch (line.status) {
    case lineStatus::closed:
    case lineStatus::timedOut:
      return;
    case lineStatus::tooLong:
      reply = errorReply("bad request");
      break;
    case lineStatus::line:
      if (std::optional<request> req = decodeRequest(line.bytes.view())) {
        reply = handle(req->Op, req->Name, req->Config, fd, reg, auth);
      } else {
        reply = errorReply("bad request");
      }
      break;
  }
  writeAll(fd, encodeResponse(reply) + "\n");
}

}  // namespace

void serve(int fd, tunnels& reg, authorizer& auth) {
  // A client that stops reading cannot hold the connection's slot for ever.
  timeval sendTimeout{static_cast<time_t>(kReadTimeout.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  try {
    answer(fd, reg, auth);
  } catch (const std::exception&) {
    // Out of memory while serving one request: that connection ends without a reply.
  }
  ::close(fd);
}

void acceptLoop(int listener, tunnels& reg, authorizer& auth) {
  // A slot is taken before accepting, so connections beyond the limit wait in the
  // listen queue rather than in memory.
  static std::counting_semaphore<kMaxConnections> slots(kMaxConnections);
  for (;;) {
    slots.acquire();
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      slots.release();
      // Out of descriptors or memory: retrying at once would only spin. A listener
      // that has been shut down waits here for the signal task to end the process.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EINVAL ||
          err == EBADF) {
        std::this_thread::sleep_for(kAcceptPause);
      }
      continue;
    }
    try {
      std::thread([fd, &reg, &auth] {
        serve(fd, reg, auth);
        slots.release();
      }).detach();
    } catch (const std::system_error&) {  // no thread to be had: drop this connection
      ::close(fd);
      slots.release();
      std::this_thread::sleep_for(kAcceptPause);
    }
  }
}

}  // namespace ordaline
