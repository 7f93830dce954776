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
// Texts longer than kMaxConfigBytes are refused before any line is read.
constexpr size_t kMaxConfigBytes = 65536;
Result<config> parseConfig(std::string_view text);

// Succeeds when the text is standard base64 (with "=" padding) of exactly 32 bytes;
// otherwise "key must be 32 bytes base64".
Error checkKey(std::string_view text);

// Splits at every ",", trims white space from each piece and drops empty pieces.
std::vector<std::string> splitList(std::string_view text);

// "addr/len" (no zone), else a bare address as a full-length prefix with its zone
// dropped; otherwise "bad address %q". Host bits stay as written.
Result<IPPrefix> parsePrefixOrAddr(std::string_view text);

}  // namespace ordaline
