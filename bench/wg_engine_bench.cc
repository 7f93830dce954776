// Handshakes per second one engine completes as responder: a device with many peers
// receives one fresh initiation from each (made beforehand with the protocol core, so
// only the device's work is timed: mac1 check, the initiation's two Diffie-Hellmans,
// the response's two, indices and sessions) and answers every one. The initiations
// arrive in chunks one (driven) second apart, below the rate at which the device
// starts demanding cookies, so the figure is its full handshake work.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "../tests/wg/engine_fakes.h"
#include "wg/cookie.h"
#include "wg/noise.h"

using namespace ordaline::wg;
using namespace ordaline::wg::testing;

namespace {

constexpr int kPeers = 2000;
constexpr int kChunk = 200;  // initiations per driven second

// CPU time of this thread: the machine may be shared, and wall time would count the
// other processes' turns.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  fakeNet net;
  auto clock = std::make_shared<fakeClock>();
  fakeNode responder(net, clock, "10.0.0.1", "utunR");
  std::string conf = "private_key=" + responder.keys.privHex() + "\nlisten_port=51820\n";
  std::vector<keyPair> initiators(kPeers);
  for (int i = 0; i < kPeers; i++) {
    initiators[i] = newKeyPair();
    conf += "public_key=" + initiators[i].pubHex() + "\n";
  }
  if (responder.dev->ipcSet(conf) || responder.dev->up()) return 1;

  endpoint from = *endpoint::parse("10.0.0.2:51821");
  endpoint to = *endpoint::parse("10.0.0.1:51820");
  std::vector<bytes> initiations;
  for (int i = 0; i < kPeers; i++) {
    Identity id = identityFromPrivate(initiators[i].priv);
    Handshake hs(responder.keys.pub);
    PeerCookie macs(responder.keys.pub);
    MessageInitiation m;
    createInitiation(id, hs, static_cast<uint32_t>(i + 1), clock->wallNow(), m);
    macs.addMacs(m, clock->now());
    auto* p = reinterpret_cast<const uint8_t*>(&m);
    initiations.emplace_back(p, p + sizeof m);
  }

  double secs = 0, cpu = 0;
  for (int first = 0; first < kPeers; first += kChunk) {
    clock->advance(std::chrono::milliseconds(1100));
    for (int i = first; i < first + kChunk && i < kPeers; i++) {
      responder.bind->inbox.push_back({from, to, initiations[i]});
    }
    auto start = std::chrono::steady_clock::now();
    double cpuStart = cpuSeconds();
    while (responder.dev->pump()) {
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpuSeconds() - cpuStart;
  }
  size_t responses = 0;
  for (auto& d : net.wire) responses += d.data.size() == kResponseSize;
  std::printf("handshakes answered: %zu of %d\n", responses, kPeers);
  std::printf("responder handshakes per second of CPU time (one engine, one thread): %.0f\n",
              double(responses) / cpu);
  std::printf("responder handshakes per second of wall time: %.0f\n", double(responses) / secs);
  return responses == kPeers ? 0 : 1;
}
