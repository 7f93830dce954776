// The trie against a naive list: random ranges with random owners, random lookups.
#include "wg/allowedips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "wg/ipc.h"

namespace ordaline::wg {
namespace {

// Stand-ins for peers: the trie never dereferences its owners.
peer* owner(int i) {
  // One byte per index gives each owner a distinct, stable pointer; the tests only compare these
  // pointers, so indices must stay below 64 (the random test uses 0 to 19).
  static char slots[64];
  return reinterpret_cast<peer*>(&slots[i]);
}

// A parse failure is recorded as a test failure naming the text, and a default range is returned
// so the test keeps running.
ipRange range(const char* text) {
  auto r = parseIpRange(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(ipRange{});
}

struct naiveEntry {
  ipRange r;
  peer* who;
};

bool contains(const ipRange& r, const uint8_t* addr) {
  for (int i = 0; i < r.bits; i++) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((r.bytes[byte] >> bit) & 1) != ((addr[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Equal family and length plus mutual containment of the start addresses means equal prefixes, so
// host bits past the prefix do not matter.
bool sameRange(const ipRange& a, const ipRange& b) {
  if (a.is6 != b.is6 || a.bits != b.bits) return false;
  return contains(a, b.bytes) && contains(b, a.bytes);
}

// Longest-prefix match by brute force over every entry of the asked family; bestBits starts at -1
// so a /0 entry still beats no match, and null comes back when nothing contains the address.
peer* naiveLookup(const std::vector<naiveEntry>& list, const uint8_t* addr, bool is6) {
  peer* best = nullptr;
  int bestBits = -1;
  for (const auto& e : list) {
    if (e.r.is6 != is6 || !contains(e.r, addr)) continue;
    if (e.r.bits > bestBits) {
      best = e.who;
      bestBits = e.r.bits;
    }
  }
  return best;
}

// Reinserting an existing range hands it to the new owner instead of adding a second entry, the
// same rule the trie is tested for below.
void naiveInsert(std::vector<naiveEntry>& list, const ipRange& r, peer* who) {
  for (auto& e : list) {
    if (sameRange(e.r, r)) {
      e.who = who;
      return;
    }
  }
  list.push_back({r, who});
}

TEST(AllowedIPs, LongestPrefixTable) {
  allowedIPs t;
  t.insert(range("10.0.0.0/8"), owner(1));
  t.insert(range("10.1.0.0/16"), owner(2));
  t.insert(range("10.1.2.3/32"), owner(3));
  t.insert(range("0.0.0.0/0"), owner(4));
  t.insert(range("fd00::/8"), owner(5));
  t.insert(range("fd00:1::/32"), owner(6));
  t.insert(range("192.168.7.9/24"), owner(7));  // host bits are ignored
  struct {
    const char* addr;
    int want;
  } cases[] = {
      {"10.9.9.9", 1},    {"10.1.9.9", 2}, {"10.1.2.3", 3},  {"10.1.2.4", 2}, {"11.0.0.1", 4},
      {"192.168.7.1", 7}, {"fd00::1", 5},  {"fd00:1::1", 6}, {"fe80::1", 0},
  };
  for (const auto& c : cases) {
    // Each probe text becomes a full-length range (/128 when it has a colon, else /32) so
    // parseIpRange can read it; only its bytes and family are used.
    ipRange a = range((std::string(c.addr) + (strchr(c.addr, ':') ? "/128" : "/32")).c_str());
    peer* got = a.is6 ? t.lookup6(a.bytes) : t.lookup4(a.bytes);
    // A want of 0 means no range covers the address, as for fe80::1, which lies outside both fd00
    // ranges and there is no IPv6 /0.
    EXPECT_EQ(got, c.want == 0 ? nullptr : owner(c.want)) << c.addr;
  }
}

TEST(AllowedIPs, RangeMovesToTheLastOwnerAndRemovalKeepsOthers) {
  allowedIPs t;
  t.insert(range("10.0.0.0/24"), owner(1));
  t.insert(range("10.0.0.0/25"), owner(2));
  t.insert(range("10.0.0.0/24"), owner(3));  // moves from 1 to 3
  EXPECT_TRUE(t.rangesOf(owner(1)).empty());
  ASSERT_EQ(t.rangesOf(owner(3)).size(), 1u);
  uint8_t a[4] = {10, 0, 0, 200};
  EXPECT_EQ(t.lookup4(a), owner(3));
  t.removeOwner(owner(3));
  EXPECT_EQ(t.lookup4(a), nullptr);
  uint8_t b[4] = {10, 0, 0, 5};
  EXPECT_EQ(t.lookup4(b), owner(2));
}

TEST(AllowedIPs, PacketLookupReadsTheRightAddress) {
  allowedIPs t;
  t.insert(range("192.168.1.0/24"), owner(1));
  t.insert(range("192.168.2.0/24"), owner(2));
  // 0x45 marks IPv4 with a 20-byte header, whose source address sits at offset 12 and destination
  // at 16.
  uint8_t p[20] = {0x45};
  uint8_t src[4] = {192, 168, 1, 1}, dst[4] = {192, 168, 2, 1};
  memcpy(p + 12, src, 4);
  memcpy(p + 16, dst, 4);
  EXPECT_EQ(t.lookupPacket(p, sizeof p, false), owner(2));
  EXPECT_EQ(t.lookupPacket(p, sizeof p, true), owner(1));
  // 19 bytes is one short of the 20-byte IPv4 header.
  EXPECT_EQ(t.lookupPacket(p, 19, false), nullptr);  // too short for a header
}

class AllowedIPsRandom : public ::testing::TestWithParam<bool> {};

TEST_P(AllowedIPsRandom, MatchesNaiveList) {
  bool is6 = GetParam();
  int maxBits = is6 ? 128 : 32;
  // Fixed seeds make each family's run repeatable, so a failing round can be replayed.
  std::mt19937 rng(is6 ? 6 : 4);
  allowedIPs t;
  std::vector<naiveEntry> list;
  // Few distinct leading bytes, so ranges overlap and nest a lot.
  auto randomAddr = [&](uint8_t* out) {
    memset(out, 0, 16);
    // Fills 4 bytes for IPv4 or 16 for IPv6; the memset zeroes the rest of the 16-byte buffer.
    for (int i = 0; i < maxBits / 8; i++) out[i] = static_cast<uint8_t>(rng() % (i < 2 ? 4 : 256));
  };
  for (int round = 0; round < 3000; round++) {
    ipRange r;
    r.is6 = is6;
    randomAddr(r.bytes);
    // Lengths span 0 to maxBits inclusive, so /0 and full-host ranges both occur.
    r.bits = static_cast<uint8_t>(rng() % (maxBits + 1));
    // Clear host bits in the naive copy too, so equal ranges compare equal.
    for (int i = r.bits; i < maxBits; i++)
      r.bytes[i / 8] &= static_cast<uint8_t>(~(1 << (7 - i % 8)));
    // Only 20 owners over 3000 inserts, so the same range is often reinserted under another owner.
    peer* who = owner(static_cast<int>(rng() % 20));
    t.insert(r, who);
    naiveInsert(list, r, who);
    // Fires on rounds 299, 599 and so on up to 2999: ten removals in all.
    if (round % 300 == 299) {  // now and then a peer goes away
      peer* gone = owner(static_cast<int>(rng() % 20));
      t.removeOwner(gone);
      list.erase(std::remove_if(list.begin(), list.end(), [&](auto& e) { return e.who == gone; }),
                 list.end());
    }
    for (int probe = 0; probe < 5; probe++) {
      uint8_t a[16];
      randomAddr(a);
      peer* want = naiveLookup(list, a, is6);
      peer* got = is6 ? t.lookup6(a) : t.lookup4(a);
      // Five probes per round against the naive answer; ASSERT stops at the first mismatch and
      // reports the round.
      ASSERT_EQ(got, want) << "round " << round;
    }
  }
  // After the last round each owner's range count in rangesOf must equal the naive list's, which
  // checks that moves and removals left nothing behind.
  for (int i = 0; i < 20; i++) {
    size_t naiveCount =
        std::count_if(list.begin(), list.end(), [&](auto& e) { return e.who == owner(i); });
    EXPECT_EQ(t.rangesOf(owner(i)).size(), naiveCount) << "owner " << i;
  }
}

// Runs the random test once for IPv4 (false) and once for IPv6 (true).
INSTANTIATE_TEST_SUITE_P(Families, AllowedIPsRandom, ::testing::Values(false, true));

}  // namespace
}  // namespace ordaline::wg
