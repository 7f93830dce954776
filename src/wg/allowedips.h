// Allowed IPs: which peer owns which address ranges. Sending looks up the peer for a
// packet's destination (longest prefix wins); receiving checks that a decrypted
// packet's source belongs to the peer it came from. One path-compressed binary trie
// per family; a range belongs to at most one peer, and adding it again moves it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ordaline::wg {

class peer;

struct ipRange {
  uint8_t bytes[16] = {};  // IPv4 in the first 4 bytes
  uint8_t bits = 0;        // prefix length
  bool is6 = false;
};

class allowedIPs {
 public:
  allowedIPs();
  ~allowedIPs();
  allowedIPs(const allowedIPs&) = delete;
  allowedIPs& operator=(const allowedIPs&) = delete;

  // Gives the range (host bits ignored) to `owner`, taking it from any other peer.
  void insert(const ipRange& range, peer* owner);
  // Removes every range of `owner`.
  void removeOwner(peer* owner);
  void clear();

  // The owner of the longest range that holds the address, or nullptr.
  peer* lookup4(const uint8_t addr[4]) const;
  peer* lookup6(const uint8_t addr[16]) const;
  // The owner for the destination (or, with source=true, the source) address of an IP
  // packet, or nullptr for a packet too short or of no known version.
  peer* lookupPacket(const uint8_t* packet, size_t size, bool source) const;

  // The ranges of `owner`, IPv4 first, each family in address order.
  std::vector<ipRange> rangesOf(const peer* owner) const;

 private:
  struct node;
  void insertInto(std::unique_ptr<node>& root, const ipRange& range, peer* owner);
  static peer* lookupIn(const node* root, const uint8_t* addr, int maxBits);

  std::unique_ptr<node> root4_;
  std::unique_ptr<node> root6_;
};

}  // namespace ordaline::wg
