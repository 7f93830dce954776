// Costs of the protocol core on one core: a complete handshake (both sides, macs
// included), mac1 checks, transport sealing and opening at tunnel packet sizes, and
// the replay window.
#include <benchmark/benchmark.h>

#include <vector>

#include "wg/cookie.h"
#include "wg/crypto.h"
#include "wg/noise.h"
#include "wg/replay.h"

namespace ordaline::wg {
namespace {

// Starting point of the time passed to the mac, cookie and session calls, one hour after the zero
// TimePoint.
const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

// Views a message object as its sizeof msg bytes, which is the form CookieChecker::check takes.
template <class M>
std::span<const uint8_t> wire(const M& msg) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&msg), sizeof msg);
}

// Each iteration runs one full handshake between A and B, reusing the same Handshake objects
// across rounds.
void BM_HandshakeBothSides(benchmark::State& state) {
  const Identity a = identityFromPrivate(crypto::generatePrivateKey());
  const Identity b = identityFromPrivate(crypto::generatePrivateKey());
  Handshake atA(b.publicKey), atB(a.publicKey);
  PeerCookie macsToB(b.publicKey), macsToA(a.publicKey);
  CookieChecker checkA, checkB;
  checkA.setLocal(a.publicKey);
  checkB.setLocal(b.publicKey);
  const uint8_t addr[4] = {10, 0, 0, 1};
  CookieSource src{std::span<const uint8_t>(addr), 51820};
  auto wall = std::chrono::system_clock::now();
  TimePoint now = kT0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(25);  // past the flood interval each round
    // The wall clock moves with now, so each initiation carries a later wall time than the one
    // before.
    wall += std::chrono::milliseconds(25);
    MessageInitiation init;
    createInitiation(a, atA, 1, wall, init);
    macsToB.addMacs(init, now);
    // DoNotOptimize only keeps the result alive; it is not tested, so the check is timed whatever
    // it returns.
    benchmark::DoNotOptimize(checkB.check(wire(init), src, false, now));
    Handshake* found = nullptr;
    // The lookup ignores the key and always answers B's single handshake.
    auto lookup = [&](const PublicKey&) { return &atB; };
    // A refused initiation ends the run with an error rather than timing a partial handshake.
    if (consumeInitiation(b, init, lookup, now, &found) != HandshakeError::none) {
      state.SkipWithError("initiation refused");
      break;
    }
    MessageResponse resp;
    createResponse(atB, 2, resp);
    macsToA.addMacs(resp, now);
    benchmark::DoNotOptimize(checkA.check(wire(resp), src, false, now));
    consumeResponse(a, atA, resp);
    benchmark::DoNotOptimize(beginSession(atA, now));
    benchmark::DoNotOptimize(beginSession(atB, now));
  }
  // kIsRate divides the iteration count by the elapsed time, giving handshakes per second.
  state.counters["handshakes/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeBothSides)->Unit(benchmark::kMicrosecond);

// One initiation is built and macced before the loop; only the check is timed, always on the same
// message at the same time kT0.
void BM_Mac1Check(benchmark::State& state) {
  const Identity a = identityFromPrivate(crypto::generatePrivateKey());
  const Identity b = identityFromPrivate(crypto::generatePrivateKey());
  Handshake atA(b.publicKey);
  PeerCookie macsToB(b.publicKey);
  CookieChecker checkB;
  checkB.setLocal(b.publicKey);
  MessageInitiation init;
  createInitiation(a, atA, 1, std::chrono::system_clock::now(), init);
  macsToB.addMacs(init, kT0);
  const uint8_t addr[4] = {10, 0, 0, 1};
  CookieSource src{std::span<const uint8_t>(addr), 51820};
  for (auto _ : state) benchmark::DoNotOptimize(checkB.check(wire(init), src, false, kT0));
}
BENCHMARK(BM_Mac1Check);

void BM_AeadSeal(benchmark::State& state) {
  const Key key = crypto::generatePrivateKey();
  // The buffer holds the plaintext followed by room for the tag, and sealing writes over it in
  // place.
  std::vector<uint8_t> buf(size_t(state.range(0)) + kAeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    // The counter goes up each iteration, so no two seals share a nonce under this key.
    crypto::aeadSeal(buf.data(), key, counter++, crypto::Bytes(buf.data(), size_t(state.range(0))),
                     crypto::Bytes());
    // Forces the sealed bytes to count as written, so the work is not dropped.
    benchmark::ClobberMemory();
  }
  // Only plaintext bytes are counted; the tag is not.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(64)->Arg(1424)->Arg(8192);

void BM_AeadOpen(benchmark::State& state) {
  const Key key = crypto::generatePrivateKey();
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> plain(n, 0x5a), sealed(n + kAeadTagSize), out(n);
  // Sealed once with counter 9; each iteration then opens that same message again with counter 9
  // into out.
  crypto::aeadSeal(sealed.data(), key, 9, plain, crypto::Bytes());
  for (auto _ : state) {
    // A failed open ends the run, since timing failures would not measure decryption.
    if (!crypto::aeadOpen(out.data(), key, 9, sealed, crypto::Bytes())) {
      state.SkipWithError("did not open");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(64)->Arg(1424)->Arg(8192);

void BM_ReplayInOrder(benchmark::State& state) {
  ReplayWindow w;
  uint64_t counter = 0;
  // Each counter is one more than the last, so no value repeats.
  for (auto _ : state) benchmark::DoNotOptimize(w.accept(counter++));
}
BENCHMARK(BM_ReplayInOrder);

}  // namespace
}  // namespace ordaline::wg
