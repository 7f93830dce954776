// The device's configuration, lifecycle and threads. The packet paths live in
// send.cc and receive.cc, the timers in timers.cc.
#include "wg/device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "wg/batch.h"
#include "wg/crypto.h"

namespace ordaline::wg {
namespace {

// timerLoop wakes at least this often, so a timer can fire up to about 100 ms after it is due.
constexpr auto kTimerTick = std::chrono::milliseconds(100);  // timer resolution

// When pipe fails the fds are left as they were, and the writers check fds[1] >= 0 before writing.
// Non-blocking ends keep a wake-up write from stalling its caller and let drainPipe stop once the
// pipe is empty.
void makePipe(int fds[2]) {
  if (::pipe(fds) == 0) {
    for (int i = 0; i < 2; i++) {
      ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
      ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
    }
  }
}

// Resetting each fd to -1 makes a second call do nothing.
void closePipe(int fds[2]) {
  for (int i = 0; i < 2; i++) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

void drainPipe(int fd) {
  char buf[64];
  // read returns 0 or -1 (EAGAIN) once the pipe is empty, so several wake bytes end in one pass.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

device::device(std::unique_ptr<tunDevice> tun, std::unique_ptr<udpBind> bind, deviceOptions opts)
    : name_(tun->name()),
      log_(opts.log ? opts.log : [](std::string_view) {}),
      clock_(opts.clock ? opts.clock : std::make_shared<systemClock>()),
      threaded_(opts.threads),
      mtu_(static_cast<size_t>(std::max(tun->mtu(), 576))),
      bind_(std::move(bind)),
      tun_(std::move(tun)),
      tx_(std::make_unique<txBatch>(mtu_)),
      rx_(std::make_unique<rxBatch>()) {
  makePipe(stopPipe_);
  makePipe(rebindPipe_);
}

device::~device() {
  // Threads are stopped and joined before the pipes they poll are closed.
  close();
  closePipe(stopPipe_);
  closePipe(rebindPipe_);
}

// ---- Configuration ------------------------------------------------------------------

ipcError device::ipcSet(std::string_view text) {
  ipcConfig c;
  // Parsing runs before mu_ is taken, so malformed text is refused without holding the device
  // lock.
  if (ipcError e = parseIpcSet(text, c)) return e;
  std::lock_guard lock(mu_);
  if (closed_) return {ENODEV, "device is closed"};
  return applyLocked(c);
}

// The only step that can fail (the new port may be taken) runs first, so a refusal
// leaves everything as it was.
ipcError device::applyLocked(const ipcConfig& c) {
  // A new port while up needs a live rebind; while down it is only recorded for up(). The same
  // port while up does nothing.
  if (c.listenPort && up_ && *c.listenPort != listenPort_) {
    if (ipcError e = rebindLocked(*c.listenPort)) return e;
  } else if (c.listenPort && !up_) {
    listenPort_ = *c.listenPort;
  }
  if (c.fwmark) {
    fwmark_ = *c.fwmark;
    // The exclusive bind lock waits for in-flight sends, which take it shared, before the mark
    // changes.
    std::unique_lock bl(bindMu_);
    if (up_) bind_->setMark(fwmark_);
  }
  if (c.privateKey) setPrivateKeyLocked(*c.privateKey);
  if (c.replacePeers) {
    while (!peers_.empty()) removePeerLocked(peers_.back().get());
  }
  // Peers are applied in order, so a later entry for the same key sees the state left by an
  // earlier one.
  for (const ipcPeerConfig& pc : c.peers) applyPeerLocked(pc);
  return {};
}

ipcError device::rebindLocked(uint16_t port) {
  uint16_t old = listenPort_;
  {
    std::unique_lock bl(bindMu_);
    if (Error e = bind_->open(port)) {
      // The result of reopening the old port is ignored; the error for the requested port is
      // reported either way.
      bind_->open(old);  // best effort: back to the port that worked
      bind_->setMark(fwmark_);
      return {EADDRINUSE, e.message()};
    }
    bind_->setMark(fwmark_);
    // Reading the port back turns a request for port 0 into the port that was actually bound.
    listenPort_ = bind_->port();
  }
  char one = 1;
  // One byte on the rebind pipe wakes rxLoop, which then fetches the new socket's poll fds;
  // (void)! discards write's result.
  if (rebindPipe_[1] >= 0) (void)!::write(rebindPipe_[1], &one, 1);
  return {};
}

void device::setPrivateKeyLocked(const Key& key) {
  // Setting the same key again returns here, so live sessions survive.
  if (identity_.present && identity_.privateKey.equals(key)) return;
  identity_ = identityFromPrivate(key);
  cookieChecker_.setLocal(identity_.publicKey);
  // A peer cannot be ourselves.
  if (identity_.present) {
    if (peer* self = findPeerLocked(identity_.publicKey)) removePeerLocked(self);
  }
  // Sessions made under the old key end; the next packet makes a new handshake.
  for (auto& p : peers_) {
    dropHandshakeIndexLocked(*p);
    dropSessionLocked(p->current);
    dropSessionLocked(p->previous);
    dropSessionLocked(p->next);
    p->hs.clear();
  }
}

void device::applyPeerLocked(const ipcPeerConfig& pc) {
  peer* p = findPeerLocked(pc.publicKey);
  if (pc.remove) {
    if (p != nullptr) removePeerLocked(p);
    return;
  }
  if (p == nullptr) {
    if (pc.updateOnly) return;
    // A peer entry carrying our own public key is ignored, so such a peer is never added.
    if (identity_.present && pc.publicKey == identity_.publicKey) return;
    peers_.push_back(std::make_unique<peer>(pc.publicKey));
    p = peers_.back().get();
    peersByKey_[pc.publicKey] = p;
  }
  if (pc.presharedKey) p->hs.setPresharedKey(*pc.presharedKey);
  if (pc.ep) p->ep = *pc.ep;
  // Clearing before inserting makes the listed ranges the peer's whole set.
  if (pc.replaceAllowedIPs) allowed_.removeOwner(p);
  for (const ipRange& r : pc.allowedIPs) allowed_.insert(r, p);
  if (pc.keepaliveSeconds) {
    // Computed before the value is overwritten: only a change from 0 to non-zero counts.
    bool turnedOn = p->keepaliveSeconds == 0 && *pc.keepaliveSeconds != 0;
    p->keepaliveSeconds = *pc.keepaliveSeconds;
    if (p->keepaliveSeconds == 0) p->persistentKeepalive.cancel();
    // A new persistent keepalive opens the path at once (a peer behind NAT).
    if (turnedOn && up_) sendKeepaliveLocked(*p, now());
  }
}

void device::removePeerLocked(peer* p) {
  // Ranges, indices and map entry go first; erasing the owning unique_ptr last destroys the peer
  // only after nothing else points to it.
  allowed_.removeOwner(p);
  dropHandshakeIndexLocked(*p);
  dropSessionLocked(p->current);
  dropSessionLocked(p->previous);
  dropSessionLocked(p->next);
  peersByKey_.erase(p->publicKey());
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](auto& q) { return q.get() == p; });
  if (it != peers_.end()) peers_.erase(it);
}

peer* device::findPeerLocked(const PublicKey& key) {
  auto it = peersByKey_.find(key);
  return it == peersByKey_.end() ? nullptr : it->second;
}

Result<SecretString> device::ipcGet() {
  std::lock_guard lock(mu_);
  if (closed_) return Result<SecretString>::fail("device is closed");
  return {formatIpcGet(statusLocked()), {}};
}

ipcStatus device::statusLocked() {
  ipcStatus s;
  if (identity_.present) s.privateKey = identity_.privateKey;
  s.listenPort = listenPort_;
  s.fwmark = fwmark_;
  for (auto& p : peers_) {
    ipcPeerStatus ps;
    ps.publicKey = p->publicKey();
    ps.presharedKey = p->hs.presharedKey();
    ps.ep = p->ep;
    if (p->lastHandshakeWall) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    p->lastHandshakeWall->time_since_epoch())
                    .count();
      // For example 5000000007 ns since the epoch gives 5 seconds and 7 nanoseconds.
      ps.lastHandshakeSec = ns / 1000000000;
      ps.lastHandshakeNsec = ns % 1000000000;
    }
    ps.txBytes = p->txBytes;
    ps.rxBytes = p->rxBytes;
    ps.keepaliveSeconds = p->keepaliveSeconds;
    ps.allowedIPs = allowed_.rangesOf(p.get());
    s.peers.push_back(std::move(ps));
  }
  return s;
}

dropCounters device::drops() {
  std::lock_guard lock(mu_);
  return drops_;
}

uint16_t device::listenPort() {
  std::lock_guard lock(mu_);
  return listenPort_;
}

// ---- Indices and sessions --------------------------------------------------------------

uint32_t device::newIndexLocked(peer* p) {
  for (;;) {
    uint32_t i = crypto::randomU32();
    // A randomly drawn index already in use is drawn again; emplace refuses the duplicate.
    if (indices_.emplace(i, p).second) return i;
  }
}

void device::dropSessionLocked(std::shared_ptr<session>& slot) {
  if (!slot) return;
  // After the erase, incoming packets carrying this index no longer find the session.
  indices_.erase(slot->keys.localIndex);
  slot->owner = nullptr;  // a batch still holding it sees the peer is gone
  slot.reset();           // the keys are wiped when the last holder lets go
}

void device::dropHandshakeIndexLocked(peer& p) {
  if (!p.handshakeIndex) return;
  indices_.erase(*p.handshakeIndex);
  p.handshakeIndex.reset();
}

void device::sendLocked(const endpoint& ep, const uint8_t* data, size_t size) {
  datagram d;
  // datagram holds a non-const pointer, but this single send only reads the buffer.
  d.data = const_cast<uint8_t*>(data);
  d.size = size;
  d.ep = ep;
  // A shared lock lets sends run together while an exclusive rebind, mark change or close waits
  // for them.
  std::shared_lock bl(bindMu_);
  if (up_) bind_->send(&d, 1);
}

// ---- Lifecycle -------------------------------------------------------------------------

Error device::up() {
  std::lock_guard lock(mu_);
  if (closed_) return Error("device is closed");
  if (up_) return {};
  {
    std::unique_lock bl(bindMu_);
    // On failure nothing is changed and up_ stays false.
    if (Error e = bind_->open(listenPort_)) return e;
    if (fwmark_ != 0) {
      if (Error e = bind_->setMark(fwmark_)) {
        // Closing the socket when the mark fails keeps the device fully down rather than half up.
        bind_->close();
        return e;
      }
    }
    listenPort_ = bind_->port();
  }
  up_ = true;
  // Without threads the caller drives packets and timers through pump().
  if (threaded_) {
    tunThread_ = std::thread([this] { tunLoop(); });
    rxThread_ = std::thread([this] { rxLoop(); });
    timerThread_ = std::thread([this] { timerLoop(); });
  }
  for (auto& p : peers_) {
    if (p->keepaliveSeconds != 0) sendKeepaliveLocked(*p, now());
  }
  return {};
}

void device::close() {
  {
    // closed_ is set under mu_, but mu_ is released before joining, since timerLoop takes mu_ and
    // would block forever.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stopping_ = true;
  char one = 1;
  // The stop pipe wakes the poll calls in tunLoop and rxLoop.
  if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], &one, 1);
  {
    // Notifying under timerMu_ means timerLoop is either already waiting or will see stopping_
    // before it waits.
    std::lock_guard tl(timerMu_);
    timerCv_.notify_all();
  }
  for (std::thread* t : {&tunThread_, &rxThread_, &timerThread_}) {
    if (t->joinable()) t->join();
  }
  std::lock_guard lock(mu_);
  {
    std::unique_lock bl(bindMu_);
    up_ = false;
    bind_->close();
  }
  tun_->close();
  while (!peers_.empty()) removePeerLocked(peers_.back().get());
  identity_ = Identity();
}

bool device::pump() {
  bool did = false;
  while (readFromTun(*tx_)) did = true;
  while (receiveFromUdp(*rx_)) did = true;
  std::lock_guard lock(mu_);
  if (!up_) return did;
  return tickTimersLocked(now()) || did;
}

// Waits until one of fds is readable or the device closes; false when it closes.
bool device::waitReadable(const int* fds, int count, int wakeFd) {
  pollfd pf[4];
  int n = 0;
  // At most two caller fds are taken; with the stop and wake pipes, four pollfd slots suffice.
  for (int i = 0; i < count && n < 2; i++) pf[n++] = {fds[i], POLLIN, 0};
  pf[n++] = {stopPipe_[0], POLLIN, 0};
  if (wakeFd >= 0) pf[n++] = {wakeFd, POLLIN, 0};
  while (!stopping_) {
    int r = ::poll(pf, static_cast<nfds_t>(n), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // Any readable fd, even only the wake pipe, counts as a wake-up; the caller's read loop finds
    // out whether data came.
    return !stopping_;
  }
  return false;
}

void device::tunLoop() {
  int fd = tun_->pollFd();
  while (!stopping_) {
    if (!waitReadable(&fd, 1, -1)) return;
    while (!stopping_ && readFromTun(*tx_)) {
    }
  }
}

void device::rxLoop() {
  while (!stopping_) {
    int fds[2];
    int n;
    {
      std::shared_lock bl(bindMu_);
      // The fds are fetched again on each pass, so after a rebind the loop waits on the new
      // socket.
      n = bind_->pollFds(fds);
    }
    if (!waitReadable(fds, n, rebindPipe_[0])) return;
    // Emptying the rebind pipe stops it from waking poll again at once.
    drainPipe(rebindPipe_[0]);
    while (!stopping_ && receiveFromUdp(*rx_)) {
    }
  }
}

void device::timerLoop() {
  std::unique_lock tl(timerMu_);
  while (!stopping_) {
    // wait_for releases timerMu_ while waiting, and close's notify ends the wait early.
    timerCv_.wait_for(tl, kTimerTick);
    if (stopping_) return;
    std::lock_guard lock(mu_);
    tickTimersLocked(now());
  }
}

}  // namespace ordaline::wg
