// The tunnel configuration text: one [Interface] section and one [Peer] section per
// peer, "key = value" lines. Strict: every non-blank line must be understood, and keys
// that would run commands are refused wherever they stand.
#include <string>

#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "daemon/patterns.h"

namespace ordaline {

namespace {

constexpr int64_t kMinMTU = 576;    // bytes, the smallest IPv4 datagram every host takes
constexpr int64_t kMaxMTU = 65535;  // bytes
constexpr size_t kKeyBytes = 32;

enum class section { none, interface, peer };

struct parseState {
  config conf;
  section current = section::none;
};

// One handler per key; it reads the value and changes the record or says why not.
using keyHandler = Error (*)(parseState& st, std::string_view value);

struct keyEntry {
  std::string_view key;
  keyHandler handle;
};

peer& currentPeer(parseState& st) { return st.conf.Peers.back(); }

Error setPrivateKey(parseState& st, std::string_view v) {
  if (Error e = checkKey(v)) return e;
  st.conf.PrivateKey = SecretString(v);
  return {};
}

Error addAddresses(parseState& st, std::string_view v) {
  for (const auto& item : splitList(v)) {
    auto p = parsePrefixOrAddr(item);
    if (p.err) return p.err;
    st.conf.Addresses.push_back(p.value);
  }
  return {};
}

// Addresses are resolvers; host names are search domains; anything else is dropped.
Error addDNS(parseState& st, std::string_view v) {
  for (const auto& item : splitList(v)) {
    if (auto a = IPAddr::parse(item)) {
      st.conf.DNS.push_back(*a);
    } else if (isHostName(item)) {
      st.conf.DNSSearch.push_back(item);
    }
  }
  return {};
}

Error setMTU(parseState& st, std::string_view v) {
  auto n = parseInt64(v);
  if (n.err) return n.err;
  if (n.value < kMinMTU || n.value > kMaxMTU) return Error("MTU out of range");
  st.conf.MTU = n.value;
  return {};
}

Error setListenPort(parseState& st, std::string_view v) {
  auto n = parseInt64(v);
  if (n.err) return n.err;
  st.conf.ListenPort = n.value;
  return {};
}

Error ignoreValue(parseState&, std::string_view) { return {}; }

Error setPublicKey(parseState& st, std::string_view v) {
  if (Error e = checkKey(v)) return e;
  currentPeer(st).PublicKey = std::string(v);
  return {};
}

Error setPresharedKey(parseState& st, std::string_view v) {
  if (Error e = checkKey(v)) return e;
  currentPeer(st).PresharedKey = SecretString(v);
  return {};
}

Error setEndpoint(parseState& st, std::string_view v) {
  auto hp = splitHostPort(v);
  if (hp.err) return hp.err;
  currentPeer(st).Endpoint = std::string(v);
  return {};
}

Error addAllowedIPs(parseState& st, std::string_view v) {
  for (const auto& item : splitList(v)) {
    auto p = parsePrefixOrAddr(item);
    if (p.err) return p.err;
    currentPeer(st).AllowedIPs.push_back(p.value.masked());
  }
  return {};
}

Error setKeepalive(parseState& st, std::string_view v) {
  auto n = parseInt64(v);
  if (n.err) return n.err;
  currentPeer(st).Keepalive = n.value;
  return {};
}

const keyEntry kInterfaceKeys[] = {
    {"privatekey", setPrivateKey},
    {"address", addAddresses},
    {"dns", addDNS},
    {"mtu", setMTU},
    {"listenport", setListenPort},
    {"table", ignoreValue},
    {"fwmark", ignoreValue},
    {"includedapplications", ignoreValue},
    {"excludedapplications", ignoreValue},
};

const keyEntry kPeerKeys[] = {
    {"publickey", setPublicKey},
    {"presharedkey", setPresharedKey},
    {"endpoint", setEndpoint},
    {"allowedips", addAllowedIPs},
    {"persistentkeepalive", setKeepalive},
};

// Appends the UTF-8 encoding of a code point below U+0800.
void appendUtf8(std::string& out, uint32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else {
    out += static_cast<char>(0xc0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3f));
  }
}

// Lower case for keys and section names: ASCII and Latin-1 letters, and the capitals
// whose lower case is an ASCII letter (U+0130 -> "i", KELVIN SIGN -> "k") or Latin-1
// (ANGSTROM SIGN -> U+00E5), so that no spelling of a key slips past the tables.
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + ('a' - 'A'));
    } else if (c == 0xc3 && next(1) >= 0x80 && next(1) <= 0x9e && next(1) != 0x97) {
      appendUtf8(out, 0xc0 + (next(1) - 0x80) + 0x20);  // U+00C0-U+00DE
      i++;
    } else if (c == 0xc4 && next(1) == 0xb0) {
      out += 'i';  // U+0130
      i++;
    } else if (c == 0xe2 && next(1) == 0x84 && next(2) == 0xaa) {
      out += 'k';  // U+212A
      i += 2;
    } else if (c == 0xe2 && next(1) == 0x84 && next(2) == 0xab) {
      appendUtf8(out, 0xe5);  // U+212B
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The header's name: every leading and trailing "[", "]" and space removed.
std::string sectionName(std::string_view line) {
  size_t start = line.find_first_not_of("[] ");
  if (start == std::string_view::npos) return "";
  size_t end = line.find_last_not_of("[] ");
  return lowerText(line.substr(start, end - start + 1));
}

// Trims the line, then cuts a comment after "#" or ";" and trims again.
std::string_view contentOf(std::string_view line) {
  line = trimSpace(line);
  size_t cut = line.find_first_of("#;");
  if (cut != std::string_view::npos) line = trimSpace(line.substr(0, cut));
  return line;
}

Error openSection(parseState& st, std::string_view line, int lineNo) {
  std::string name = sectionName(line);
  if (name == "peer") {
    st.conf.Peers.emplace_back();
    st.current = section::peer;
  } else if (name == "interface") {
    st.current = section::interface;
  } else {
    return Error(strf("line %d: unknown section", lineNo));
  }
  return {};
}

Error applyKey(parseState& st, const std::string& key, std::string_view value) {
  if (st.current == section::none) return Error("key outside a section");
  auto find = [&](const auto& table) -> keyHandler {
    for (const auto& entry : table) {
      if (entry.key == key) return entry.handle;
    }
    return nullptr;
  };
  keyHandler handle = st.current == section::interface ? find(kInterfaceKeys) : find(kPeerKeys);
  if (handle == nullptr) return Error("unknown key " + key);
  return handle(st, value);
}

// One line, already cut to its content and known not to be blank.
Error parseLine(parseState& st, std::string_view line, int lineNo) {
  if (isCommandKeyLine(line)) {
    return Error("config: commands (PreUp/PostUp/PreDown/PostDown) are not allowed");
  }
  if (line.front() == '[') return openSection(st, line, lineNo);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return Error(strf("line %d: expected key = value", lineNo));
  std::string key = lowerText(trimSpace(line.substr(0, eq)));
  std::string_view value = trimSpace(line.substr(eq + 1));
  if (Error e = applyKey(st, key, value)) return e.wrap(strf("line %d: ", lineNo));
  return {};
}

Error checkComplete(const config& conf) {
  if (conf.PrivateKey.empty() || conf.Addresses.empty()) {
    return Error("config: [Interface] needs PrivateKey and Address");
  }
  if (conf.Peers.empty()) return Error("config: at least one [Peer]");
  for (const auto& p : conf.Peers) {
    if (p.PublicKey.empty()) return Error("config: peer without PublicKey");
  }
  return {};
}

}  // namespace

Error checkKey(std::string_view text) {
  auto bytes = base64Decode(text);  // SecretBytes: zeroed when dropped
  if (!bytes || bytes->size() != kKeyBytes) return Error("key must be 32 bytes base64");
  return {};
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : split(text, ",")) {
    piece = trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

Result<IPPrefix> parsePrefixOrAddr(std::string_view text) {
  if (auto p = IPPrefix::parse(text)) return {*p, {}};
  if (auto a = IPAddr::parse(text)) {
    IPAddr bare = a->withoutZone();
    return {IPPrefix(bare, bare.bitLen()), {}};
  }
  return Result<IPPrefix>::fail("bad address " + quote(text));
}

Result<config> parseConfig(std::string_view text) {
  if (text.size() > kMaxConfigBytes) return Result<config>::fail("config too large");
  parseState st;
  // Lines end at "\n"; a "\r" right before it belongs to the line ending.
  size_t pos = 0;
  for (int lineNo = 1;; lineNo++) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = contentOf(line);
    if (!line.empty()) {
      if (Error e = parseLine(st, line, lineNo)) return Result<config>::fail(e);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (Error e = checkComplete(st.conf)) return Result<config>::fail(e);
  return {std::move(st.conf), {}};
}

}  // namespace ordaline
