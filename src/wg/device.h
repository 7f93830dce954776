// A WireGuard device: one TUN interface, one UDP transport, its peers and the
// protocol's tasks. Three threads carry it once it is up: the TUN reader (lookup,
// encrypt, send, in batches), the UDP reader (handshakes; decrypt, check, write to the
// TUN, in batches) and the timer thread. Everything of the protocol is guarded by one
// lock, taken once or twice per batch; encryption and decryption run outside it.
//
// Without threads (deviceOptions::threads = false) the owner drives the device with
// pump(), which runs the same paths once: the unit tests do this with in-memory TUN
// and UDP fakes and a clock they advance.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "daemon/log.h"
#include "platform/tun.h"
#include "wg/allowedips.h"
#include "wg/bind.h"
#include "wg/clock.h"
#include "wg/cookie.h"
#include "wg/ipc.h"
#include "wg/peer.h"

namespace ordaline::wg {

struct deviceOptions {
  logger log;                                // error lines; nothing per packet
  std::shared_ptr<const clockSource> clock;  // the system clock when empty
  bool threads = true;                       // false: the owner calls pump()
};

// Packets dropped, by reason. Network input is dropped silently; these counters are
// how tests and people see it.
struct dropCounters {
  uint64_t malformed = 0;         // short, oversized, unknown type
  uint64_t badMac = 0;            // handshake message with a wrong mac1 (or mac2 under load)
  uint64_t handshakeRefused = 0;  // handshake step failed (unknown key, replay, bad crypto)
  uint64_t unknownIndex = 0;      // data for no session of ours
  uint64_t stale = 0;             // data on an expired session
  uint64_t forged = 0;            // data that did not decrypt
  uint64_t replayed = 0;          // data counter already seen or too old
  uint64_t sourceRefused = 0;     // inner source not among the peer's allowed IPs
  uint64_t noRoute = 0;           // outgoing packet for no peer or a peer without endpoint
  uint64_t invalidPacket = 0;     // decrypted content is not an IP packet
  uint64_t stagedDropped = 0;     // waiting packets dropped when a handshake gave up
};

class device {
 public:
  device(std::unique_ptr<tunDevice> tun, std::unique_ptr<udpBind> bind, deviceOptions opts);
  ~device();
  device(const device&) = delete;
  device& operator=(const device&) = delete;

  // Applies a set text (without the "set=1" line). A refused text changes nothing.
  ipcError ipcSet(std::string_view text);
  // The get text (without "errno=0"); an error once the device is closed.
  Result<SecretString> ipcGet();
  // Opens the UDP transport and starts the threads.
  Error up();
  // Stops the threads, closes the sockets and the TUN (the interface disappears) and
  // wipes every key. Idempotent; safe while other threads call ipcGet.
  void close();

  // Without threads: runs the TUN path, the UDP path and the due timers once each.
  // Returns true when anything was read or a timer fired.
  bool pump();

  const std::string& name() const { return name_; }
  dropCounters drops();
  uint16_t listenPort();

 private:
  struct txBatch;
  struct rxBatch;

  // ---- device.cc: configuration and lifecycle ----
  ipcError applyLocked(const ipcConfig& c);
  ipcError rebindLocked(uint16_t port);
  void setPrivateKeyLocked(const Key& key);
  void applyPeerLocked(const ipcPeerConfig& pc);
  void removePeerLocked(peer* p);
  peer* findPeerLocked(const PublicKey& key);
  ipcStatus statusLocked();
  uint32_t newIndexLocked(peer* p);
  void dropSessionLocked(std::shared_ptr<session>& slot);
  void dropHandshakeIndexLocked(peer& p);
  void tunLoop();
  void rxLoop();
  void timerLoop();
  bool waitReadable(const int* fds, int count, int wakeFd);
  void sendLocked(const endpoint& ep, const uint8_t* data, size_t size);

  // ---- send.cc: from the TUN to the network ----
  bool readFromTun(txBatch& b);
  session* sendableSessionLocked(peer& p, TimePoint now);
  void startHandshakeLocked(peer& p, TimePoint now, bool isRetry);
  void sendKeepaliveLocked(peer& p, TimePoint now);
  void flushStagedLocked(peer& p, TimePoint now);
  void sendPlainLocked(peer& p, session& s, const uint8_t* plain, size_t size, TimePoint now);

  // ---- receive.cc: from the network to the TUN ----
  bool receiveFromUdp(rxBatch& b);
  void handleHandshakeLocked(uint8_t* data, size_t size, const endpoint& from, TimePoint now);
  void handleInitiationLocked(const uint8_t* data, const endpoint& from, TimePoint now);
  void handleResponseLocked(const uint8_t* data, const endpoint& from, TimePoint now);
  void handleCookieReplyLocked(const uint8_t* data, TimePoint now);
  void receiveDataBatch(rxBatch& b, TimePoint now);
  bool underLoadLocked(TimePoint now);

  // ---- timers.cc ----
  void timerDataSentLocked(peer& p, TimePoint now);
  void timerDataReceivedLocked(peer& p, TimePoint now);
  void timerAnyAuthenticatedSentLocked(peer& p, TimePoint now);
  void timerAnyAuthenticatedReceivedLocked(peer& p, TimePoint now);
  void timerTraversalLocked(peer& p, TimePoint now);
  void timerHandshakeInitiatedLocked(peer& p, TimePoint now);
  void timerHandshakeCompleteLocked(peer& p, TimePoint now);
  void timerSessionDerivedLocked(peer& p, TimePoint now);
  bool tickTimersLocked(TimePoint now);

  TimePoint now() const { return clock_->now(); }

  std::string name_;
  logger log_;
  std::shared_ptr<const clockSource> clock_;
  bool threaded_;
  size_t mtu_;

  std::mutex mu_;  // guards everything below, up to the thread handles
  bool up_ = false;
  bool closed_ = false;
  Identity identity_;
  CookieChecker cookieChecker_;
  uint16_t listenPort_ = 0;  // as configured; the bound one while up
  uint32_t fwmark_ = 0;
  std::vector<std::unique_ptr<peer>> peers_;  // in the order they were added
  std::map<PublicKey, peer*> peersByKey_;
  std::unordered_map<uint32_t, peer*> indices_;  // our session and handshake indices
  allowedIPs allowed_;
  dropCounters drops_;
  TimePoint loadWindowStart_{};
  uint32_t handshakesInWindow_ = 0;
  TimePoint underLoadUntil_{};

  // The transport; opened and closed under the exclusive lock, used under the shared.
  std::shared_mutex bindMu_;
  std::unique_ptr<udpBind> bind_;
  std::unique_ptr<tunDevice> tun_;

  std::unique_ptr<txBatch> tx_;
  std::unique_ptr<rxBatch> rx_;
  std::atomic<bool> stopping_{false};
  int stopPipe_[2] = {-1, -1};    // readable once the device closes
  int rebindPipe_[2] = {-1, -1};  // readable when the UDP sockets changed
  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::thread tunThread_, rxThread_, timerThread_;
};

}  // namespace ordaline::wg
