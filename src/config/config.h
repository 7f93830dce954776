// A parsed tunnel configuration: one [Interface] and its [Peer] sections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "base/secret.h"

namespace ordaline {

struct peer {
  std::string PublicKey;     // standard base64 of 32 bytes, as written
  SecretString PresharedKey; // as written, or empty
  std::string Endpoint;      // host:port as written ("[v6]:port"), or empty
  std::vector<IPPrefix> AllowedIPs;  // host bits cleared
  int64_t Keepalive = 0;
};

struct config {
  SecretString PrivateKey;           // standard base64 of 32 bytes, as written
  std::vector<IPPrefix> Addresses;   // host bits as written
  std::vector<IPAddr> DNS;
  std::vector<std::string> DNSSearch;
  int64_t MTU = 0;                   // 0 or 576..65535
  int64_t ListenPort = 0;
  std::vector<peer> Peers;
};

// Parses a whole configuration text; on failure the error's message is the one the
// control reply carries ("line 3: unknown key foo", "config: at least one [Peer]", ...).
Result<config> parseConfig(std::string_view text);

}  // namespace ordaline
