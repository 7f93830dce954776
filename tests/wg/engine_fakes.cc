/*
 * Builds the test helpers declared with it: raw IP packets, fake nodes whose devices run without
 * their own threads on a shared clock, a settle loop that pumps devices until they go quiet, a TUN
 * for threaded devices that is woken through a pipe, and a reader of single fields from the get
 * text.
 */
#include "engine_fakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace ordaline::wg::testing {

// Both versions use protocol 17 and a TTL or hop limit of 64; the IPv6 length counts only the
// payload, while the IPv4 total length includes the 20-byte header, so a payload of 20 gives 40 in
// bytes 2 and 3. Each payload byte holds the low byte of its own index.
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
  // The lambda captures this, so each device's log lines land in its own node's vector.
  opts.log = [this](std::string_view line) { logLines.emplace_back(line); };
  dev = std::make_unique<device>(std::move(t), std::move(b), std::move(opts));
}

void settle(std::initializer_list<fakeNode*> nodes) {
  for (int round = 0; round < 1000; round++) {
    bool any = false;
    // Calling pump before || means every node is pumped each round; the loop ends when a full
    // round does no work, or after 1000 rounds.
    for (fakeNode* n : nodes) any = n->dev->pump() || any;
    if (!any) return;
  }
}

threadedTun::threadedTun(std::string name) : name_(std::move(name)) {
  // The read end is non-blocking so readPackets can drain it without waiting; if pipe fails both
  // ends stay -1.
  if (::pipe(pipe_) == 0) ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
}

threadedTun::~threadedTun() {
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

int threadedTun::readPackets(uint8_t* const* bufs, size_t capacity, size_t* sizes, int count) {
  std::lock_guard lock(mu_);
  char drain[64];
  // Wake bytes are drained under the lock before queued packets are taken, so a later inject
  // always leaves a fresh byte behind.
  while (::read(pipe_[0], drain, sizeof drain) > 0) {
  }
  int n = 0;
  for (; n < count && !in_.empty(); n++) {
    // A packet longer than capacity is cut to capacity.
    sizes[n] = std::min(in_.front().size(), capacity);
    std::memcpy(bufs[n], in_.front().data(), sizes[n]);
    in_.pop_front();
  }
  return n;
}

int threadedTun::writePackets(const uint8_t* const*, const size_t*, int count) {
  std::lock_guard lock(mu_);
  // Packet contents are discarded and only counted; notify_all wakes waitDelivered.
  delivered_ += static_cast<size_t>(count);
  cv_.notify_all();
  return count;
}

void threadedTun::inject(const bytes& packet) {
  std::lock_guard lock(mu_);
  in_.push_back(packet);
  char one = 1;
  (void)!::write(pipe_[1], &one, 1);
}

bool threadedTun::waitDelivered(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return delivered_ >= count; });
}

std::string getField(device& dev, const std::string& key) {
  auto got = dev.ipcGet();
  if (got.err) return "";
  std::istringstream in{std::string(got.value.view())};
  std::string line;
  while (std::getline(in, line)) {
    // rfind at 0 is a prefix test, and the trailing "=" keeps "rx" from matching "rx_bytes=96". A
    // failed get returns "", the same as an absent key.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace ordaline::wg::testing
