// Feeds arbitrary bytes to the configuration parser. Every text it accepts must make
// a record the rest of the daemon can rely on; anything else aborts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/uapi.h"

namespace {

using namespace ordaline;

void require(bool ok) {
  if (!ok) std::abort();
}

bool isHexKey(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void checkRecord(const config& c) {
  require(!c.PrivateKey.empty() && !checkKey(c.PrivateKey.view()));
  require(!c.Addresses.empty());
  require(!c.Peers.empty());
  require(c.MTU == 0 || (c.MTU >= 576 && c.MTU <= 65535));
  for (const auto& a : c.Addresses) require(a.valid() && a.addr().zone().empty());
  for (const auto& d : c.DNS) require(d.valid());
  for (const auto& p : c.Peers) {
    require(!p.PublicKey.empty() && !checkKey(p.PublicKey));
    require(p.PresharedKey.empty() || !checkKey(p.PresharedKey.view()));
    for (const auto& ip : p.AllowedIPs) require(ip.valid() && ip == ip.masked());
  }
}

// The engine text of an accepted record: every key line carries 64 hex digits.
void checkEngineText(const config& c) {
  auto r = uapi(c, [](const std::string&) { return Result<std::string>{"192.0.2.1:1", {}}; });
  require(!r.err);
  std::string_view text = r.value.view();
  require(text.starts_with("private_key=") && text.ends_with("\n"));
  require(isHexKey(text.substr(12, 64)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parseConfig(text);
  if (r.err) {
    require(!r.err.message().empty());
    require(r.value.Peers.empty() && r.value.PrivateKey.empty());
    return 0;
  }
  require(size <= kMaxConfigBytes);
  checkRecord(r.value);
  checkEngineText(r.value);
  return 0;
}
