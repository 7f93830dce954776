// In-memory TUN, UDP and clock for engine tests: two devices handshake and exchange
// packets without root, and time moves only when the test advances it.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/codec.h"
#include "platform/tun.h"
#include "wg/bind.h"
#include "wg/clock.h"
#include "wg/crypto.h"
#include "wg/device.h"

namespace ordaline::wg::testing {

using bytes = std::vector<uint8_t>;

class fakeClock final : public clockSource {
 public:
  TimePoint now() const override { return now_; }
  std::chrono::system_clock::time_point wallNow() const override {
    return wallStart_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
  }
  void advance(std::chrono::milliseconds d) { now_ += d; }

 private:
  TimePoint start_ = TimePoint() + std::chrono::hours(1000);
  TimePoint now_ = start_;
  std::chrono::system_clock::time_point wallStart_ =
      std::chrono::system_clock::time_point() + std::chrono::seconds(1800000000);
};

class fakeTun final : public tunDevice {
 public:
  explicit fakeTun(std::string name, int mtu = 1420) : name_(std::move(name)), mtu_(mtu) {}
  const std::string& name() const override { return name_; }
  int mtu() const override { return mtu_; }
  int pollFd() const override { return -1; }
  void close() override { closed = true; }
  int readPackets(uint8_t* const* bufs, size_t capacity, size_t* sizes, int count) override {
    if (closed) return -1;
    int n = 0;
    for (; n < count && !toDevice.empty(); n++) {
      bytes& p = toDevice.front();
      sizes[n] = std::min(p.size(), capacity);
      std::memcpy(bufs[n], p.data(), sizes[n]);
      toDevice.pop_front();
    }
    return n;
  }
  int writePackets(const uint8_t* const* packets, const size_t* sizes, int count) override {
    if (closed) return -1;
    for (int i = 0; i < count; i++) fromDevice.emplace_back(packets[i], packets[i] + sizes[i]);
    return count;
  }

  std::deque<bytes> toDevice;     // packets the system routes into the interface
  std::vector<bytes> fromDevice;  // packets the device delivered to the system
  bool closed = false;

 private:
  std::string name_;
  int mtu_;
};

// A TUN for devices that run their own threads: thread-safe queues, and a pipe that
// polls readable while packets wait for the device.
class threadedTun final : public tunDevice {
 public:
  explicit threadedTun(std::string name);
  ~threadedTun() override;
  const std::string& name() const override { return name_; }
  int mtu() const override { return 1420; }
  int pollFd() const override { return pipe_[0]; }
  void close() override {}
  int readPackets(uint8_t* const* bufs, size_t capacity, size_t* sizes, int count) override;
  int writePackets(const uint8_t* const* packets, const size_t* sizes, int count) override;

  void inject(const bytes& packet);
  // Waits until `count` packets came out of the device, for at most `timeout`.
  bool waitDelivered(size_t count, std::chrono::milliseconds timeout);

 private:
  std::string name_;
  int pipe_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bytes> in_;
  size_t delivered_ = 0;
};

struct sentDatagram {
  endpoint from, to;
  bytes data;
};

// A network of fake binds keyed by address and port. Every datagram is recorded.
class fakeNet {
 public:
  std::map<std::string, std::deque<sentDatagram>*> boxes;
  std::vector<sentDatagram> wire;  // everything ever sent
  bool down = false;               // drops everything while set

  void deliver(const sentDatagram& d) {
    wire.push_back(d);
    if (down) return;
    auto it = boxes.find(d.to.str());
    if (it != boxes.end()) it->second->push_back(d);
  }
};

class fakeBind final : public udpBind {
 public:
  fakeBind(fakeNet& net, std::string ip) : net_(net), ip_(std::move(ip)) {}
  ~fakeBind() override { close(); }

  Error open(uint16_t port) override {
    close();
    if (port == 0) port = nextPort_++;
    auto ep = endpoint::parse(ip_ + ":" + std::to_string(port));
    if (!ep) return Error("bad fake address");
    if (net_.boxes.count(ep->str())) return Error("address in use");
    self_ = *ep;
    net_.boxes[self_.str()] = &inbox;
    return {};
  }
  uint16_t port() const override { return self_.valid() ? self_.port() : 0; }
  void close() override {
    if (self_.valid()) net_.boxes.erase(self_.str());
    self_ = endpoint();
  }
  Error setMark(uint32_t mark) override {
    mark_ = mark;
    return {};
  }
  int receive(datagram* msgs, int count) override {
    int n = 0;
    for (; n < count && !inbox.empty(); n++) {
      sentDatagram& d = inbox.front();
      msgs[n].truncated = d.data.size() > msgs[n].size;
      msgs[n].size = std::min(d.data.size(), msgs[n].size);
      std::memcpy(msgs[n].data, d.data.data(), msgs[n].size);
      msgs[n].ep = d.from;
      inbox.pop_front();
    }
    return n;
  }
  int send(const datagram* msgs, int count) override {
    if (!self_.valid()) return 0;
    for (int i = 0; i < count; i++) {
      net_.deliver({self_, msgs[i].ep, bytes(msgs[i].data, msgs[i].data + msgs[i].size)});
    }
    return count;
  }
  int pollFds(int*) const override { return 0; }

  // Moves to another address, keeping the port (a peer that roams).
  void moveTo(const std::string& ip) {
    uint16_t p = port();
    close();
    ip_ = ip;
    open(p);
  }
  const endpoint& self() const { return self_; }
  uint32_t mark() const { return mark_; }

  std::deque<sentDatagram> inbox;

 private:
  fakeNet& net_;
  std::string ip_;
  endpoint self_;
  uint32_t mark_ = 0;
  uint16_t nextPort_ = 40000;
};

// An IPv4 packet (header and zero payload) from src to dst, or IPv6 when the addresses
// are IPv6 text.
bytes ipPacket(const std::string& src, const std::string& dst, size_t payload = 20);

struct keyPair {
  Key priv;
  PublicKey pub{};
  std::string privHex() const { return std::string(hexEncode(priv.data(), kKeySize).view()); }
  std::string pubHex() const { return std::string(hexEncode(pub.data(), kKeySize).view()); }
};
inline keyPair newKeyPair() {
  keyPair k;
  k.priv = crypto::generatePrivateKey();
  k.pub = crypto::publicKeyOf(k.priv);
  return k;
}

// One device over fakes, driven by hand.
struct fakeNode {
  fakeNode(fakeNet& net, std::shared_ptr<fakeClock> clock, const std::string& ip,
           const std::string& tunName);
  keyPair keys = newKeyPair();
  fakeTun* tun;
  fakeBind* bind;
  std::vector<std::string> logLines;
  std::unique_ptr<device> dev;
};

// Pumps the devices until none has work left.
void settle(std::initializer_list<fakeNode*> nodes);

// The value of the first line of the get text with this key ("" when absent).
std::string getField(device& dev, const std::string& key);

}  // namespace ordaline::wg::testing
