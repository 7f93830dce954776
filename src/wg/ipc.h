// The cross-platform configuration protocol: texts of key=value lines that set and
// get a device's configuration. A set text is parsed and checked whole before the
// device applies any of it, so a refused text changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "wg/allowedips.h"
#include "wg/endpoint.h"
#include "wg/keys.h"

namespace ordaline::wg {

// A refusal: the errno value the protocol reports and a plain-words message.
struct ipcError {
  int code = 0;  // 0: success
  std::string message;
  explicit operator bool() const { return code != 0; }
};

struct ipcPeerConfig {
  PublicKey publicKey{};
  bool remove = false;
  bool updateOnly = false;
  bool replaceAllowedIPs = false;
  std::optional<Key> presharedKey;  // all zeros: none
  std::optional<endpoint> ep;
  std::optional<uint16_t> keepaliveSeconds;  // 0: off
  std::vector<ipRange> allowedIPs;
};

struct ipcConfig {
  std::optional<Key> privateKey;  // all zeros: none
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;  // 0: none
  bool replacePeers = false;
  std::vector<ipcPeerConfig> peers;
};

// Parses a set text (the lines after "set=1"; an empty line ends it). Errors:
// EINVAL for a malformed value, EPROTO for an unknown key or a peer key outside a
// peer section.
ipcError parseIpcSet(std::string_view text, ipcConfig& out);

// What a get reports of one peer.
struct ipcPeerStatus {
  PublicKey publicKey{};
  Key presharedKey;
  std::optional<endpoint> ep;
  int64_t lastHandshakeSec = 0;
  int64_t lastHandshakeNsec = 0;
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  uint16_t keepaliveSeconds = 0;
  std::vector<ipRange> allowedIPs;
};

struct ipcStatus {
  Key privateKey;  // all zeros: none
  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
  std::vector<ipcPeerStatus> peers;
};

// The get text: private_key, listen_port, fwmark when set, then each peer's lines;
// keys in lowercase hex. No "errno=" trailer (the socket server adds it).
SecretString formatIpcGet(const ipcStatus& status);

// "a.b.c.d/n" or "v6/n"; host bits are kept (the trie ignores them).
std::optional<ipRange> parseIpRange(std::string_view text);
std::string formatIpRange(const ipRange& r);

}  // namespace ordaline::wg
