#include "wg/allowedips.h"

#include <cstring>

namespace ordaline::wg {

// A node holds a prefix (key, cidr). A node without an owner only joins two subtrees
// whose keys first differ at bit `cidr`. Children sit under the bit of the key just
// past the node's prefix.
struct allowedIPs::node {
  uint8_t key[16] = {};
  uint8_t cidr = 0;
  peer* owner = nullptr;
  std::unique_ptr<node> child[2];
};

namespace {

int bitAt(const uint8_t* key, int i) {
  return (key[i / 8] >> (7 - i % 8)) & 1;
}

// The number of leading bits in which a and b agree, up to maxBits.
int commonBits(const uint8_t* a, const uint8_t* b, int maxBits) {
  int n = 0;
  for (int byte = 0; byte < maxBits / 8; byte++) {
    uint8_t diff = a[byte] ^ b[byte];
    if (diff == 0) {
      n += 8;
      continue;
    }
    return n + __builtin_clz(static_cast<unsigned>(diff)) - 24;
  }
  return n;
}

void maskTo(uint8_t* key, int bits, int maxBits) {
  for (int i = 0; i < maxBits / 8; i++) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    key[i] = keep <= 0 ? 0 : static_cast<uint8_t>(key[i] & (0xff << (8 - keep)));
  }
}

bool prefixMatches(const uint8_t* key, const uint8_t* addr, int cidr, int maxBits) {
  return commonBits(key, addr, maxBits) >= cidr;
}

// Drops owner-less nodes left with fewer than two children, bottom up.
template <class Node, class Peer>
void prune(std::unique_ptr<Node>& n, const Peer* removed) {
  if (!n) return;
  prune(n->child[0], removed);
  prune(n->child[1], removed);
  if (removed != nullptr && n->owner == removed) n->owner = nullptr;
  if (n->owner != nullptr) return;
  if (n->child[0] && n->child[1]) return;
  std::unique_ptr<Node> only = std::move(n->child[0] ? n->child[0] : n->child[1]);
  n = std::move(only);
}

template <class Node, class Peer>
void collect(const Node* n, const Peer* owner, bool is6, std::vector<ipRange>& out) {
  if (n == nullptr) return;
  // Child 0 holds the lower addresses; a node's own prefix precedes both.
  if (n->owner == owner) {
    ipRange r;
    std::memcpy(r.bytes, n->key, 16);
    r.bits = n->cidr;
    r.is6 = is6;
    out.push_back(r);
  }
  collect(n->child[0].get(), owner, is6, out);
  collect(n->child[1].get(), owner, is6, out);
}

}  // namespace

allowedIPs::allowedIPs() = default;
allowedIPs::~allowedIPs() = default;

void allowedIPs::insert(const ipRange& range, peer* owner) {
  ipRange r = range;
  int maxBits = r.is6 ? 128 : 32;
  if (r.bits > maxBits) r.bits = static_cast<uint8_t>(maxBits);
  maskTo(r.bytes, r.bits, maxBits);
  insertInto(r.is6 ? root6_ : root4_, r, owner);
}

void allowedIPs::insertInto(std::unique_ptr<node>& root, const ipRange& r, peer* owner) {
  int maxBits = r.is6 ? 128 : 32;
  std::unique_ptr<node>* slot = &root;
  for (;;) {
    node* n = slot->get();
    if (n == nullptr) {
      auto fresh = std::make_unique<node>();
      std::memcpy(fresh->key, r.bytes, 16);
      fresh->cidr = r.bits;
      fresh->owner = owner;
      *slot = std::move(fresh);
      return;
    }
    int common = commonBits(n->key, r.bytes, maxBits);
    if (common > n->cidr) common = n->cidr;
    if (common > r.bits) common = r.bits;
    if (common == n->cidr) {
      if (n->cidr == r.bits) {  // the same range: it changes hands
        n->owner = owner;
        return;
      }
      slot = &n->child[bitAt(r.bytes, n->cidr)];  // n holds the new range: go down
      continue;
    }
    auto fresh = std::make_unique<node>();
    std::memcpy(fresh->key, r.bytes, 16);
    fresh->cidr = r.bits;
    fresh->owner = owner;
    if (common == r.bits) {  // the new range holds n: it goes above
      int side = bitAt(n->key, r.bits);
      fresh->child[side] = std::move(*slot);
      *slot = std::move(fresh);
      return;
    }
    // Neither holds the other: a joining node at the first differing bit.
    auto join = std::make_unique<node>();
    std::memcpy(join->key, r.bytes, 16);
    maskTo(join->key, common, maxBits);
    join->cidr = static_cast<uint8_t>(common);
    int side = bitAt(r.bytes, common);
    join->child[side] = std::move(fresh);
    join->child[1 - side] = std::move(*slot);
    *slot = std::move(join);
    return;
  }
}

void allowedIPs::removeOwner(peer* owner) {
  prune(root4_, owner);
  prune(root6_, owner);
}

void allowedIPs::clear() {
  root4_.reset();
  root6_.reset();
}

peer* allowedIPs::lookupIn(const node* n, const uint8_t* addr, int maxBits) {
  peer* best = nullptr;
  while (n != nullptr && prefixMatches(n->key, addr, n->cidr, maxBits)) {
    if (n->owner != nullptr) best = n->owner;
    if (n->cidr == maxBits) break;
    n = n->child[bitAt(addr, n->cidr)].get();
  }
  return best;
}

peer* allowedIPs::lookup4(const uint8_t addr[4]) const {
  uint8_t full[16] = {};
  std::memcpy(full, addr, 4);
  return lookupIn(root4_.get(), full, 32);
}

peer* allowedIPs::lookup6(const uint8_t addr[16]) const {
  return lookupIn(root6_.get(), addr, 128);
}

peer* allowedIPs::lookupPacket(const uint8_t* p, size_t size, bool source) const {
  constexpr size_t kIPv4HeaderBytes = 20, kIPv6HeaderBytes = 40;
  if (size < 1) return nullptr;
  int version = p[0] >> 4;
  if (version == 4 && size >= kIPv4HeaderBytes) return lookup4(p + (source ? 12 : 16));
  if (version == 6 && size >= kIPv6HeaderBytes) return lookup6(p + (source ? 8 : 24));
  return nullptr;
}

std::vector<ipRange> allowedIPs::rangesOf(const peer* owner) const {
  std::vector<ipRange> out;
  collect(root4_.get(), owner, false, out);
  collect(root6_.get(), owner, true, out);
  return out;
}

}  // namespace ordaline::wg
