#include "engine_fakes.h"

#include <arpa/inet.h>

#include <sstream>

namespace ordaline::wg::testing {

bytes ipPacket(const std::string& src, const std::string& dst, size_t payload) {
  bool v6 = src.find(':') != std::string::npos;
  size_t header = v6 ? 40 : 20;
  bytes p(header + payload, 0);
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    p[6] = 17;
    p[7] = 64;
    inet_pton(AF_INET6, src.c_str(), &p[8]);
    inet_pton(AF_INET6, dst.c_str(), &p[24]);
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, src.c_str(), &p[12]);
    inet_pton(AF_INET, dst.c_str(), &p[16]);
  }
  for (size_t i = header; i < p.size(); i++) p[i] = static_cast<uint8_t>(i);
  return p;
}

fakeNode::fakeNode(fakeNet& net, std::shared_ptr<fakeClock> clock, const std::string& ip,
                   const std::string& tunName) {
  auto t = std::make_unique<fakeTun>(tunName);
  auto b = std::make_unique<fakeBind>(net, ip);
  tun = t.get();
  bind = b.get();
  deviceOptions opts;
  opts.threads = false;
  opts.clock = std::move(clock);
  opts.log = [this](std::string_view line) { logLines.emplace_back(line); };
  dev = std::make_unique<device>(std::move(t), std::move(b), std::move(opts));
}

void settle(std::initializer_list<fakeNode*> nodes) {
  for (int round = 0; round < 1000; round++) {
    bool any = false;
    for (fakeNode* n : nodes) any = n->dev->pump() || any;
    if (!any) return;
  }
}

std::string getField(device& dev, const std::string& key) {
  auto got = dev.ipcGet();
  if (got.err) return "";
  std::istringstream in{std::string(got.value.view())};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace ordaline::wg::testing
