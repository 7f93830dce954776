/*
 * Sends one request to the daemon over a Unix stream socket and reads back one reply line.
 * requestLine builds the JSON line in a SecretString through appendJSONString. roundTrip connects,
 * sends the whole line, half-closes and reads up to the first newline, closing the socket on every
 * path. parseReply then reads the line into a reply whose absent keys keep their defaults.
 */
#include "ctl/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace ordaline::ctl {

namespace {

constexpr const char* kHexDigits = "0123456789abcdef";

Error connectError(const std::string& path, int err) {
  const std::string prefix = "cannot reach the daemon at " + path + ": ";
  // Errors a user can act on get plain words; any other errno uses the system's text.
  switch (err) {
    case ENOENT:
      return Error(prefix + "the socket does not exist (is ordaline-macos running?)");
    case ECONNREFUSED:
      return Error(prefix + "nothing is listening on the socket (is ordaline-macos running?)");
    case EACCES:
    case EPERM:
      return Error(prefix + "permission denied");
    default:
      return Error(prefix + std::strerror(err));
  }
}

Result<int> connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path as long as the array is refused.
  if (path.size() >= sizeof addr.sun_path)
    return Result<int>::fail(connectError(path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Result<int>::fail(connectError(path, errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Result<int>::fail(connectError(path, err));
  }
  return {fd, {}};
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error rather than SIGPIPE; a short send loops on
    // the remainder.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the first newline or the end of the stream.
std::string receiveLine(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Text after the first newline is dropped; a stream that ends or fails without one returns
    // whatever arrived.
    size_t nl = out.find('\n');
    if (nl != std::string::npos) {
      out.resize(nl);
      break;
    }
  }
  return out;
}

}  // namespace

void appendJSONString(SecretString& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

SecretString requestLine(std::string_view op, std::string_view name, std::string_view config) {
  SecretString line;
  // Room for the three texts, an eighth more for escapes, and 64 bytes for keys and punctuation.
  line.reserve(op.size() + name.size() + config.size() + config.size() / 8 + 64);
  line += "{\"op\":";
  appendJSONString(line, op);
  if (!name.empty()) {
    line += ",\"name\":";
    appendJSONString(line, name);
  }
  if (!config.empty()) {
    line += ",\"config\":";
    appendJSONString(line, config);
  }
  // An op-only request comes out as {"op":"list"} followed by this newline.
  line += "}\n";
  return line;
}

Result<std::string> roundTrip(const std::string& socketPath, std::string_view line) {
  Result<int> fd = connectTo(socketPath);
  if (fd.err) return Result<std::string>::fail(fd.err);
  bool sent = sendAll(fd.value, line);
  // The half-close marks the request complete while leaving the read side open. The reply is read
  // even after a failed send, so any answer that arrived is still returned.
  if (sent) ::shutdown(fd.value, SHUT_WR);
  std::string got = receiveLine(fd.value);
  ::close(fd.value);
  if (got.empty()) {
    return Result<std::string>::fail(
        sent ? "the daemon closed the connection without a reply"
             : "the daemon closed the connection before the request was sent");
  }
  return {got, {}};
}

Result<reply> parseReply(std::string_view line) {
  // Bad JSON yields a discarded value instead of an exception, and that value fails the is_object
  // test.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("ok") || !j["ok"].is_boolean()) {
    return Result<reply>::fail("the daemon's reply is not readable: " + std::string(line));
  }
  reply r;
  // A key of the wrong type, such as "rx":"5", throws here and gets the same message. {"ok":true}
  // alone leaves every other field empty or zero.
  try {
    r.ok = j["ok"].get<bool>();
    r.error = j.value("error", "");
    r.warning = j.value("warning", "");
    r.running = j.value("running", std::vector<std::string>{});
    r.version = j.value("version", "");
    r.rx = j.value("rx", uint64_t{0});
    r.tx = j.value("tx", uint64_t{0});
    r.handshake = j.value("handshake", int64_t{0});
  } catch (const nlohmann::json::exception&) {
    return Result<reply>::fail("the daemon's reply is not readable: " + std::string(line));
  }
  return {r, {}};
}

}  // namespace ordaline::ctl
