// Network input of the engine: each input is one datagram for a device that has a
// session with its peer, and the same bytes as a packet from its TUN. Both paths must
// drop what they cannot use without crashing or disturbing the session.
#include <cstdint>
#include <cstring>

#include "../wg/engine_fakes.h"

using namespace ordaline::wg;
using namespace ordaline::wg::testing;

namespace {

struct pairOfDevices {
  fakeNet net;
  std::shared_ptr<fakeClock> clock = std::make_shared<fakeClock>();
  fakeNode a{net, clock, "10.0.0.1", "utunA"};
  fakeNode b{net, clock, "10.0.0.2", "utunB"};
  pairOfDevices() {
    a.dev->ipcSet("private_key=" + a.keys.privHex() + "\nlisten_port=51820\npublic_key=" +
                  b.keys.pubHex() + "\nendpoint=10.0.0.2:51821\nallowed_ip=192.168.4.2/32\n");
    b.dev->ipcSet("private_key=" + b.keys.privHex() + "\nlisten_port=51821\npublic_key=" +
                  a.keys.pubHex() + "\nendpoint=10.0.0.1:51820\nallowed_ip=192.168.4.1/32\n");
    a.dev->up();
    b.dev->up();
    a.tun->toDevice.push_back(ipPacket("192.168.4.1", "192.168.4.2"));
    settle({&a, &b});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pairOfDevices* p = new pairOfDevices();
  bytes input(data, data + size);
  p->b.bind->inbox.push_back({p->a.bind->self(), p->b.bind->self(), input});
  p->a.tun->toDevice.push_back(input);
  p->clock->advance(std::chrono::milliseconds(30));
  settle({&p->a, &p->b});
  p->a.tun->fromDevice.clear();
  p->b.tun->fromDevice.clear();
  p->net.wire.clear();
  return 0;
}
