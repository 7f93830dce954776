// The registry record and the paths of its per-tunnel state files.
#include <mutex>

#include "base/codec.h"
#include "tunnel/registry.h"

namespace ordaline {

namespace {

constexpr size_t kKeyBytes = 32;

}  // namespace

std::unique_ptr<tunnels> newTunnels(runner run, std::string dir, logger logf) {
  auto t = std::make_unique<tunnels>();
  t->run = std::move(run);
  t->dir = std::move(dir);
  t->logf = std::move(logf);
  t->now = [] { return std::chrono::system_clock::now(); };
  return t;
}

std::vector<std::string> tunnels::running() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<std::string> names;
  names.reserve(up.size());
  for (const auto& entry : up) names.push_back(entry.first);
  return names;
}

std::string tunnels::dnsPath(const std::string& name) const {
  return dir + "/" + name + ".dns";
}

std::string tunnels::searchPath(const std::string& name) const {
  return dir + "/" + name + ".search";
}

std::string hexKey(std::string_view text) {
  std::optional<SecretBytes> raw = base64Decode(text);
  if (!raw || raw->size() != kKeyBytes) return "";
  SecretString hex = hexEncode(raw->data(), raw->size());
  return std::string(hex.view());  // a public key: no secret once it is a peer key
}

}  // namespace ordaline
