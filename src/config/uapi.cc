// The engine's configuration text for a whole tunnel (key=value lines), endpoint
// resolution for it, and the totals read back from the engine's status text.
#include "config/uapi.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"

namespace ordaline {

namespace {

// Writes the key's bytes as hex straight into the secret text, so the private key's
// hex form never sits in an ordinary string. The decoded bytes are zeroed on release.
void appendKeyHex(SecretString& out, std::string_view base64Key) {
  static const char digits[] = "0123456789abcdef";
  auto bytes = base64Decode(base64Key);
  if (!bytes) return;
  for (unsigned char b : *bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

void appendKeyLine(SecretString& out, std::string_view key, std::string_view base64Key) {
  out += key;
  out += '=';
  appendKeyHex(out, base64Key);
  out += '\n';
}

void appendLine(SecretString& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

// Lines of one peer; fails only when its endpoint does not resolve.
Error appendPeer(SecretString& out, const peer& p, const endpointResolver& resolve) {
  appendKeyLine(out, "public_key", p.PublicKey);
  if (!p.PresharedKey.empty()) appendKeyLine(out, "preshared_key", p.PresharedKey.view());
  if (!p.Endpoint.empty()) {
    auto r = resolve(p.Endpoint);
    if (r.err) return r.err.wrap("endpoint " + p.Endpoint + ": ");
    appendLine(out, "endpoint", r.value);
  }
  if (p.Keepalive > 0) appendLine(out, "persistent_keepalive_interval", std::to_string(p.Keepalive));
  appendLine(out, "replace_allowed_ips", "true");
  for (const auto& prefix : p.AllowedIPs) appendLine(out, "allowed_ip", prefix.str());
  return {};
}

// The first IPv4 address (a 4-in-6 one counts, written dotted), else the first one.
IPAddr pickAddress(const std::vector<IPAddr>& found) {
  for (const auto& a : found) {
    if (a.is4() || a.is4in6()) return a.unmap();
  }
  return found.front();
}

std::optional<IPAddr> fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, b.size());
    return IPAddr::v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    return IPAddr::v6(b);
  }
  return std::nullopt;
}

// The system resolver, both families, in the order it answers.
Result<std::vector<IPAddr>> systemLookup(const std::string& host) {
  using R = Result<std::vector<IPAddr>>;
  // A NUL would silently cut the name short.
  if (host.find('\0') != std::string::npos) return R::fail("cannot resolve");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return R::fail("cannot resolve");
  std::vector<IPAddr> found;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    if (auto a = fromSockaddr(ai->ai_addr)) found.push_back(*a);
  }
  freeaddrinfo(list);
  return {found, {}};
}

}  // namespace

Result<SecretString> uapi(const config& conf, const endpointResolver& resolve) {
  SecretString out;
  appendKeyLine(out, "private_key", conf.PrivateKey.view());
  if (conf.ListenPort > 0) appendLine(out, "listen_port", std::to_string(conf.ListenPort));
  appendLine(out, "replace_peers", "true");
  for (const auto& p : conf.Peers) {
    if (Error e = appendPeer(out, p, resolve)) return Result<SecretString>::fail(e);
  }
  return {std::move(out), {}};
}

std::string keyHex(std::string_view base64Key) {
  SecretString hex;
  appendKeyHex(hex, base64Key);
  return std::string(hex.view());
}

Result<std::string> resolveEndpointWith(const std::string& text, const hostLookup& lookup) {
  auto hp = splitHostPort(text);
  if (hp.err) return Result<std::string>::fail(hp.err);
  std::string host;
  if (auto literal = IPAddr::parse(hp.value.host)) {
    host = literal->str();
  } else {
    auto found = lookup(hp.value.host);
    if (found.err || found.value.empty()) return Result<std::string>::fail("cannot resolve");
    host = pickAddress(found.value).str();
  }
  if (host.find(':') != std::string::npos) return {"[" + host + "]:" + hp.value.port, {}};
  return {host + ":" + hp.value.port, {}};
}

Result<std::string> resolveEndpoint(const std::string& text) {
  return resolveEndpointWith(text, systemLookup);
}

ipcTotals parseIpcGet(std::string_view status) {
  ipcTotals t;
  for (auto line : split(status, "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "rx_bytes") {
      t.rx += parseUint64(value).value;  // a failed parse leaves 0
    } else if (key == "tx_bytes") {
      t.tx += parseUint64(value).value;
    } else if (key == "last_handshake_time_sec") {
      auto h = parseInt64(value);
      if (!h.err && h.value > t.handshake) t.handshake = h.value;
    }
  }
  return t;
}

}  // namespace ordaline
