// One parse function per key, each naming the key and quoting the bad value.
#include "wg/ipc.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>

#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"

namespace ordaline::wg {
namespace {

// EINVAL, with a message that names the key and quotes the value it refused.
ipcError invalid(std::string_view key, std::string_view value) {
  return {EINVAL,
          strf("invalid %.*s %s", static_cast<int>(key.size()), key.data(), quote(value).c_str())};
}

// Keys are quoted only by name: their values are secret.
ipcError invalidKey(std::string_view key) {
  return {EINVAL, strf("invalid %.*s: not 64 hexadecimal digits", static_cast<int>(key.size()),
                       key.data())};
}

// The length is checked first, so only exactly 64 characters reach the decoder. out is written
// only when the decoded size is also 32 bytes.
bool parseHexKey(std::string_view value, uint8_t out[kKeySize]) {
  if (value.size() != 2 * kKeySize) return false;
  auto bytes = hexDecode(value);
  if (!bytes || bytes->size() != kKeySize) return false;
  std::memcpy(out, bytes->data(), kKeySize);
  return true;
}

bool parseBool(std::string_view value, bool& out) {
  if (value == "true") {
    out = true;
    return true;
  }
  if (value == "false") {
    out = false;
    return true;
  }
  return false;
}

// Callers pass a max no larger than T can hold, so the cast cannot truncate. out is left untouched
// when parsing fails or the value is over max.
template <class T>
bool parseUnsigned(std::string_view value, uint64_t max, T& out) {
  auto r = parseUint64(value);
  if (r.err || r.value > max) return false;
  out = static_cast<T>(r.value);
  return true;
}

// Handles the lines before the first public_key. An all-zero private_key is still stored; the
// device's reading of zeros as none decides what it means.
ipcError parseInterfaceKey(std::string_view key, std::string_view value, ipcConfig& c) {
  if (key == "private_key") {
    Key k;
    if (!parseHexKey(value, k.data())) return invalidKey(key);
    c.privateKey = k;
    return {};
  }
  if (key == "listen_port") {
    uint16_t port;
    if (!parseUnsigned(value, 65535, port)) return invalid(key, value);
    c.listenPort = port;
    return {};
  }
  if (key == "fwmark") {
    uint32_t mark;
    if (!parseUnsigned(value, 0xffffffffu, mark)) return invalid(key, value);
    c.fwmark = mark;
    return {};
  }
  if (key == "replace_peers") {
    if (!parseBool(value, c.replacePeers)) return invalid(key, value);
    return {};
  }
  return {EPROTO, strf("unknown key %s", quote(key).c_str())};
}

ipcError parsePeerKey(std::string_view key, std::string_view value, ipcPeerConfig& p) {
  // Each key here applies to the peer opened by the latest public_key line; a boolean that fails
  // to parse leaves the peer's flag as it was.
  if (key == "remove") return parseBool(value, p.remove) ? ipcError{} : invalid(key, value);
  if (key == "update_only") {
    return parseBool(value, p.updateOnly) ? ipcError{} : invalid(key, value);
  }
  if (key == "replace_allowed_ips") {
    return parseBool(value, p.replaceAllowedIPs) ? ipcError{} : invalid(key, value);
  }
  if (key == "preshared_key") {
    Key k;
    if (!parseHexKey(value, k.data())) return invalidKey(key);
    p.presharedKey = k;
    return {};
  }
  if (key == "endpoint") {
    auto ep = endpoint::parse(value);
    if (!ep) return invalid(key, value);
    p.ep = *ep;
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    uint16_t seconds;
    if (!parseUnsigned(value, 65535, seconds)) return invalid(key, value);
    p.keepaliveSeconds = seconds;
    return {};
  }
  // allowed_ip may repeat; each line appends one range, in order.
  if (key == "allowed_ip") {
    auto r = parseIpRange(value);
    if (!r) return invalid(key, value);
    p.allowedIPs.push_back(*r);
    return {};
  }
  // Only "1" is accepted, and the line sets nothing.
  if (key == "protocol_version") {
    if (value != "1")
      return {EPROTO, strf("unsupported protocol_version %s", quote(value).c_str())};
    return {};
  }
  return {EPROTO, strf("unknown key %s", quote(key).c_str())};
}

}  // namespace

// Parses into a local config and assigns out only at the end, so a refused text leaves out as it
// was. A public_key line opens a new peer section, and every later key until the next public_key
// belongs to that peer. An interface key after the first public_key is therefore an unknown peer
// key (EPROTO). A public key given twice yields two entries.
ipcError parseIpcSet(std::string_view text, ipcConfig& out) {
  ipcConfig c;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // On a last line with no newline, substr with npos takes the rest of the text, so
    // "listen_port=51820" without a trailing newline still parses.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Whatever follows the blank line is never looked at, even if it is malformed.
    if (line.empty()) break;  // a blank line ends the request
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return {EPROTO, strf("line without \"=\": %s", quote(line.substr(0, 40)).c_str())};
    }
    // Splits at the first '=', so a value may itself contain '='.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      ipcPeerConfig p;
      if (!parseHexKey(value, p.publicKey.data())) return invalidKey(key);
      c.peers.push_back(std::move(p));
      continue;
    }
    ipcError e = c.peers.empty() ? parseInterfaceKey(key, value, c)
                                 : parsePeerKey(key, value, c.peers.back());
    if (e) return e;
  }
  out = std::move(c);
  return {};
}

std::optional<ipRange> parseIpRange(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, slash));
  ipRange r;
  int maxBits;
  if (inet_pton(AF_INET, host.c_str(), r.bytes) == 1) {
    maxBits = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), r.bytes) == 1) {
    r.is6 = true;
    maxBits = 128;
  } else {
    return std::nullopt;
  }
  uint8_t bits;
  if (!parseUnsigned(text.substr(slash + 1), static_cast<uint64_t>(maxBits), bits)) {
    return std::nullopt;
  }
  r.bits = bits;
  return r;
}

std::string formatIpRange(const ipRange& r) {
  char host[INET6_ADDRSTRLEN] = {};
  inet_ntop(r.is6 ? AF_INET6 : AF_INET, r.bytes, host, sizeof host);
  return std::string(host) + "/" + std::to_string(r.bits);
}

// listen_port is always written, while private_key is omitted when zero and fwmark when 0. For
// each peer, public_key comes first because it opens that peer's section for a reader.
// preshared_key is written even when it is zero, as 64 zero digits. The endpoint line appears only
// when the peer has one.
SecretString formatIpcGet(const ipcStatus& s) {
  SecretString out;
  auto line = [&](std::string_view key, std::string_view value) {
    out.append(key.data(), key.size());
    out.push_back('=');
    out.append(value.data(), value.size());
    out.push_back('\n');
  };
  if (!s.privateKey.isZero()) line("private_key", hexEncode(s.privateKey.data(), kKeySize).view());
  line("listen_port", std::to_string(s.listenPort));
  if (s.fwmark != 0) line("fwmark", std::to_string(s.fwmark));
  for (const ipcPeerStatus& p : s.peers) {
    line("public_key", hexEncode(p.publicKey.data(), kKeySize).view());
    line("preshared_key", hexEncode(p.presharedKey.data(), kKeySize).view());
    line("protocol_version", "1");
    if (p.ep) line("endpoint", p.ep->str());
    line("last_handshake_time_sec", std::to_string(p.lastHandshakeSec));
    line("last_handshake_time_nsec", std::to_string(p.lastHandshakeNsec));
    line("tx_bytes", std::to_string(p.txBytes));
    line("rx_bytes", std::to_string(p.rxBytes));
    line("persistent_keepalive_interval", std::to_string(p.keepaliveSeconds));
    for (const ipRange& r : p.allowedIPs) line("allowed_ip", formatIpRange(r));
  }
  return out;
}

}  // namespace ordaline::wg
