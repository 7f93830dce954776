// A bare WireGuard peer made of the protocol core alone, for the lab test
// lab_core_interop.sh: one handshake with a real peer over IPv4 loopback in the lab
// host, in the role asked for, then the first transport packets opened and checked.
//
// usage: wg_core_peer initiate|respond|cookie LOCAL_PORT PEER_PORT
//   standard input: our private key, the peer's public key and the pre-shared key (an
//   empty line for none), one per line as 64 hex digits; keys never go on a command
//   line.
//   initiate  we send the initiation, then an ICMP echo request 10.99.0.2 -> 10.99.0.1
//             inside the tunnel, and expect the peer's encrypted echo reply;
//   respond   we answer the peer's initiation and expect its first data packet (the
//             echo request that made it start the handshake);
//   cookie    as respond, but under load: the first initiation gets a cookie reply,
//             and only the peer's retry carrying a valid mac2 is answered.
// Prints one line per step reached; exit status 0 when every step passed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "base/codec.h"
#include "wg/cookie.h"
#include "wg/crypto.h"
#include "wg/noise.h"
#include "wg/replay.h"

namespace ordaline::wg {
namespace {

constexpr timeval kReceiveTimeout{20, 0};  // longer than the peer's 5 s handshake retry
constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "wg_core_peer: %s\n", why.c_str());
  std::exit(1);
}

struct Keys {
  Identity me;
  PublicKey peer{};
  Key psk;
};

Key readKey(bool optional) {
  SecretString line;
  std::getline(std::cin, line);
  if (optional && line.empty()) return Key();
  auto bytes = hexDecode(line.view());
  if (!bytes || bytes->size() != kKeySize) fail("standard input: expected a key in 64 hex digits");
  return Key(bytes->data());
}

Keys readKeys() {
  Keys k;
  k.me = identityFromPrivate(readKey(false));
  const Key peer = readKey(false);
  std::memcpy(k.peer.data(), peer.data(), kKeySize);
  k.psk = readKey(true);
  return k;
}

class Link {
 public:
  Link(int localPort, int peerPort) : peerPort_(uint16_t(peerPort)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = address(localPort);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      fail("cannot bind UDP port " + std::to_string(localPort));
    }
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout, sizeof kReceiveTimeout);
  }
  ~Link() { close(fd_); }

  template <class M>
  void send(const M& msg) {
    sendBytes(reinterpret_cast<const uint8_t*>(&msg), sizeof msg);
  }
  void sendBytes(const uint8_t* data, size_t size) {
    sockaddr_in to = address(peerPort_);
    sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram; fails when none comes in time.
  std::span<const uint8_t> receive() {
    ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
    if (n < 4) fail("nothing received from the peer");
    return std::span<const uint8_t>(buf_, size_t(n));
  }
  uint8_t* buffer() { return buf_; }
  CookieSource source() const {
    return CookieSource{std::span<const uint8_t>(kLoopback), peerPort_};
  }

 private:
  static sockaddr_in address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
  }
  int fd_ = -1;
  uint16_t peerPort_;
  uint8_t buf_[2048];
};

template <class M>
M messageOf(std::span<const uint8_t> bytes) {
  if (bytes.size() != sizeof(M)) fail("message of " + std::to_string(bytes.size()) + " bytes");
  M msg;
  std::memcpy(&msg, bytes.data(), sizeof msg);
  return msg;
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An ICMP echo request 10.99.0.2 -> 10.99.0.1 in a transport message with counter 0,
// padded from 28 to 32 bytes.
void sendEchoRequest(Link& link, const Keypair& kp) {
  uint8_t msg[kDataHeaderSize + 32 + kAeadTagSize] = {};
  uint8_t* ip = msg + kDataHeaderSize;
  const uint8_t packet[28] = {0x45, 0, 0,  28, 0, 1, 0, 0, 64, 1, 0,    0,    10, 99,
                              0,    2, 10, 99, 0, 1, 8, 0, 0,  0, 0x4f, 0x52, 0,  1};
  std::memcpy(ip, packet, sizeof packet);
  const uint16_t ipSum = checksum(ip, 20), icmpSum = checksum(ip + 20, 8);
  ip[10] = uint8_t(ipSum >> 8), ip[11] = uint8_t(ipSum);
  ip[22] = uint8_t(icmpSum >> 8), ip[23] = uint8_t(icmpSum);
  writeDataHeader(msg, kp.remoteIndex, 0);
  crypto::aeadSeal(ip, kp.sendKey, 0, crypto::Bytes(ip, 32), {});
  link.sendBytes(msg, sizeof msg);
}

// Opens transport messages until one carries a packet; returns its ICMP type.
int receiveIcmp(Link& link, const Keypair& kp) {
  ReplayWindow window;
  for (int i = 0; i < 5; i++) {
    auto bytes = link.receive();
    if (messageTypeOf(bytes.data()) != uint32_t(MessageType::data)) continue;
    if (bytes.size() < kDataMinSize) fail("short transport message");
    uint8_t* data = link.buffer();
    if (loadLe32(data + 4) != kp.localIndex) fail("transport message for another index");
    const uint64_t counter = loadLe64(data + 8);
    crypto::Bytes sealed(data + kDataHeaderSize, bytes.size() - kDataHeaderSize);
    if (!crypto::aeadOpen(data + kDataHeaderSize, kp.recvKey, counter, sealed, {})) {
      fail("transport message did not open");
    }
    if (!window.accept(counter)) fail("replayed counter");
    const size_t plain = sealed.size() - kAeadTagSize;
    if (plain == 0) continue;  // keepalive
    if (plain % kPaddingMultiple != 0 || plain < 28) fail("packet not padded to 16");
    return data[kDataHeaderSize + 20];
  }
  fail("no packet in the first transport messages");
}

void initiate(const Keys& keys, Link& link) {
  Handshake hs(keys.peer, keys.psk);
  PeerCookie macs(keys.peer);
  CookieChecker checker;
  checker.setLocal(keys.me.publicKey);
  MessageInitiation init;
  if (createInitiation(keys.me, hs, crypto::randomU32(), std::chrono::system_clock::now(), init) !=
      HandshakeError::none) {
    fail("cannot make an initiation");
  }
  macs.addMacs(init, Clock::now());
  link.send(init);

  auto bytes = link.receive();
  if (checker.check(bytes, link.source(), false, Clock::now()) != MacVerdict::accept) {
    fail("response has a wrong mac1");
  }
  HandshakeError e = consumeResponse(keys.me, hs, messageOf<MessageResponse>(bytes));
  if (e != HandshakeError::none) fail(std::string("response refused: ") + handshakeErrorText(e));
  auto kp = beginSession(hs, Clock::now());
  std::printf("handshake as initiator\n");

  sendEchoRequest(link, *kp);
  if (receiveIcmp(link, *kp) != 0) fail("expected an echo reply");
  std::printf("echo reply through the tunnel\n");
}

void respond(const Keys& keys, Link& link, bool underLoad) {
  Handshake hs(keys.peer, keys.psk);
  PeerCookie macs(keys.peer);
  CookieChecker checker;
  checker.setLocal(keys.me.publicKey);
  std::span<const uint8_t> bytes;
  for (;;) {
    bytes = link.receive();
    MacVerdict v = checker.check(bytes, link.source(), underLoad, Clock::now());
    if (v == MacVerdict::drop) fail("initiation has a wrong mac1");
    if (v == MacVerdict::accept) break;
    MessageCookieReply reply;
    if (!checker.makeReply(bytes, link.source(), Clock::now(), reply)) fail("no cookie reply");
    link.send(reply);
    std::printf("cookie reply sent\n");
  }
  if (underLoad) std::printf("retry carried a valid mac2\n");

  auto lookup = [&](const PublicKey& k) { return k == keys.peer ? &hs : nullptr; };
  HandshakeError e = consumeInitiation(keys.me, messageOf<MessageInitiation>(bytes), lookup,
                                       Clock::now(), nullptr);
  if (e != HandshakeError::none) fail(std::string("initiation refused: ") + handshakeErrorText(e));
  MessageResponse resp;
  if (createResponse(hs, crypto::randomU32(), resp) != HandshakeError::none) fail("no response");
  macs.addMacs(resp, Clock::now());
  link.send(resp);
  auto kp = beginSession(hs, Clock::now());
  std::printf("handshake as responder\n");
  if (receiveIcmp(link, *kp) != 8) fail("expected an echo request");
  std::printf("echo request through the tunnel\n");
}

}  // namespace
}  // namespace ordaline::wg

int main(int argc, char** argv) {
  using namespace ordaline::wg;
  if (argc != 4) fail("usage: wg_core_peer initiate|respond|cookie LOCAL_PORT PEER_PORT");
  const std::string mode = argv[1];
  const Keys keys = readKeys();
  Link link(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "initiate") {
    initiate(keys, link);
  } else if (mode == "respond" || mode == "cookie") {
    respond(keys, link, mode == "cookie");
  } else {
    fail("unknown mode \"" + mode + "\"");
  }
  return 0;
}
