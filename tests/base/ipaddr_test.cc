/*
 * Table-driven tests of IPAddr and IPPrefix: parsing, canonical text, IPv4-mapped addresses,
 * zones, loopback, masking, containment and equality. Each accepted address must print in its
 * canonical form and then parse back to an equal value. Parsing refuses, rather than repairs, any
 * text outside the standard forms: leading zeros, whitespace, brackets, hex IPv4 and prefix
 * lengths inside an address. Prefixes keep their host bits in str(), and only masked() clears
 * them.
 */
#include "base/ipaddr.h"

#include <gtest/gtest.h>

namespace ordaline {
namespace {

// bits is the expected bitLen of an accepted address; refused rows never reach the check that
// reads it.
struct AddrCase {
  const char* text;
  const char* canonical;  // nullptr: refused
  int bits;
};

const AddrCase kAddrCases[] = {
    // IPv4: four decimal parts 0-255, no leading zeros, no other forms.
    {"1.2.3.4", "1.2.3.4", 32},
    {"0.0.0.0", "0.0.0.0", 32},
    {"255.255.255.255", "255.255.255.255", 32},
    {"10.0.0.1", "10.0.0.1", 32},
    {"256.1.1.1", nullptr, 0},
    {"01.2.3.4", nullptr, 0},
    {"1.2.3.04", nullptr, 0},
    {"1.2.3", nullptr, 0},
    {"1.2.3.4.5", nullptr, 0},
    {"1.2.3.", nullptr, 0},
    {".1.2.3", nullptr, 0},
    {"1..2.3", nullptr, 0},
    {"0x1.2.3.4", nullptr, 0},
    {"16909060", nullptr, 0},
    {"1.2.3.4 ", nullptr, 0},
    {" 1.2.3.4", nullptr, 0},
    {"+1.2.3.4", nullptr, 0},
    {"1.2.3.1000", nullptr, 0},
    {"1.2.3.4%eth0", nullptr, 0},
    {"", nullptr, 0},
    {"example.com", nullptr, 0},
    // IPv6: every standard form, compressed lowercase out.
    {"::", "::", 128},
    {"::1", "::1", 128},
    {"1::", "1::", 128},
    {"2001:DB8::1", "2001:db8::1", 128},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},      // first of equal runs
    {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},            // longest run wins
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},   // a single zero group stays
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
    {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
    {"fe80::1%en0", "fe80::1%en0", 128},
    {"fe80::1%25", "fe80::1%25", 128},
    {"fe80::1%", nullptr, 0},
    {"fe80::1%en 0", nullptr, 0},
    {"fe80::1%en0;x", nullptr, 0},
    {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
    {"::FFFF:0102:0304", "::ffff:1.2.3.4", 128},
    {"::1.2.3.4", "::102:304", 128},
    {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
    {"1:2:3:4:5:6:7:1.2.3.4", nullptr, 0},
    {"::1.2.3.4:5", nullptr, 0},
    {"1.2.3.4::", nullptr, 0},
    {"::ffff:1.2.3.04", nullptr, 0},
    {"1:2:3:4:5:6:7:8:9", nullptr, 0},
    {"1:2:3:4:5:6:7", nullptr, 0},
    {"1:2:3:4:5:6:7:8::", nullptr, 0},
    {"::1:2:3:4:5:6:7:8", nullptr, 0},
    {"1::2::3", nullptr, 0},
    {":::", nullptr, 0},
    {"1:::2", nullptr, 0},
    {":1::2", nullptr, 0},
    {"1::2:", nullptr, 0},
    {"12345::", nullptr, 0},
    {"g::1", nullptr, 0},
    {"[::1]", nullptr, 0},
    {"::1/128", nullptr, 0},
};

TEST(IPAddrTest, ParseAndCanonicalText) {
  for (const auto& c : kAddrCases) {
    SCOPED_TRACE(c.text);
    auto a = IPAddr::parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->str(), c.canonical);
    EXPECT_EQ(a->bitLen(), c.bits);
    // The canonical text reads back as the same address.
    auto again = IPAddr::parse(a->str());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *a);
  }
}

// A mapped address stays IPv6 and unequal to the plain IPv4 address until unmap(). Only the
// ::ffff: prefix counts as mapped, and unmap() returns any other address unchanged.
TEST(IPAddrTest, MappedStaysIPv6UntilUnmapped) {
  auto a = IPAddr::parse("::ffff:10.1.2.3");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is6());
  EXPECT_TRUE(a->is4in6());
  EXPECT_NE(*a, IPAddr::v4(10, 1, 2, 3));
  EXPECT_EQ(a->unmap(), IPAddr::v4(10, 1, 2, 3));
  EXPECT_EQ(a->unmap().str(), "10.1.2.3");
  EXPECT_FALSE(IPAddr::parse("::fffe:10.1.2.3")->is4in6());
  EXPECT_FALSE(IPAddr::v4(10, 1, 2, 3).is4in6());
  auto plain = IPAddr::parse("2001:db8::1");
  EXPECT_EQ(plain->unmap(), *plain);
}

// The zone takes part in equality, so withoutZone() is needed to compare with a zoneless address.
TEST(IPAddrTest, ZoneKeptComparedAndDropped) {
  auto a = IPAddr::parse("fe80::1%utun3");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->zone(), "utun3");
  EXPECT_NE(*a, *IPAddr::parse("fe80::1"));
  EXPECT_EQ(a->withoutZone(), *IPAddr::parse("fe80::1"));
  EXPECT_EQ(a->withoutZone().str(), "fe80::1");
}

TEST(IPAddrTest, Loopback) {
  EXPECT_TRUE(IPAddr::parse("127.0.0.1")->isLoopback());
  EXPECT_TRUE(IPAddr::parse("127.255.0.9")->isLoopback());
  EXPECT_TRUE(IPAddr::parse("::1")->isLoopback());
  EXPECT_FALSE(IPAddr::parse("128.0.0.1")->isLoopback());
  EXPECT_FALSE(IPAddr::parse("::2")->isLoopback());
  EXPECT_FALSE(IPAddr::parse("::")->isLoopback());
  // A default-constructed IPAddr is invalid, and isLoopback is false for it.
  EXPECT_FALSE(IPAddr().isLoopback());
}

TEST(IPAddrTest, InvalidAndConstructors) {
  IPAddr none;
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none.is4());
  EXPECT_FALSE(none.is6());
  EXPECT_EQ(IPAddr::v4(192, 168, 1, 1).str(), "192.168.1.1");
  // Bytes fe 80, then zeros, then 01 in the last byte build fe80::1.
  std::array<uint8_t, 16> b{};
  b[0] = 0xfe;
  b[1] = 0x80;
  b[15] = 1;
  EXPECT_EQ(IPAddr::v6(b, "en0").str(), "fe80::1%en0");
  EXPECT_EQ(IPAddr::parse("1.2.3.4")->bytes4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

// masked is the expected text once the host bits past the prefix length are cleared; canonical
// keeps them.
struct PrefixCase {
  const char* text;
  const char* canonical;  // nullptr: refused
  const char* masked;
};

const PrefixCase kPrefixCases[] = {
    {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
    {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
    {"10.1.2.3/0", "10.1.2.3/0", "0.0.0.0/0"},
    {"192.168.77.200/23", "192.168.77.200/23", "192.168.76.0/23"},
    {"10.1.2.3/33", nullptr, nullptr},
    {"10.1.2.3/", nullptr, nullptr},
    {"10.1.2.3/+8", nullptr, nullptr},
    {"10.1.2.3/-8", nullptr, nullptr},
    {"10.1.2.3/08", nullptr, nullptr},
    {"10.1.2.3/8 ", nullptr, nullptr},
    {"10.1.2.3", nullptr, nullptr},
    {"10.1.2/8", nullptr, nullptr},
    {"/8", nullptr, nullptr},
    {"2001:DB8::1/64", "2001:db8::1/64", "2001:db8::/64"},
    {"2001:db8:ffff:ffff::1/33", "2001:db8:ffff:ffff::1/33", "2001:db8:8000::/33"},
    {"::/0", "::/0", "::/0"},
    {"::1/128", "::1/128", "::1/128"},
    {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
    {"::1/129", nullptr, nullptr},
    {"::1/1000", nullptr, nullptr},
    {"fe80::1%en0/64", nullptr, nullptr},
    {"1.2.3.4/8/8", nullptr, nullptr},
};

TEST(IPPrefixTest, ParseAndMask) {
  for (const auto& c : kPrefixCases) {
    SCOPED_TRACE(c.text);
    auto p = IPPrefix::parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->valid());
    EXPECT_EQ(p->str(), c.canonical);
    EXPECT_EQ(p->masked().str(), c.masked);
    // Masking changes only the address, never the length.
    EXPECT_EQ(p->masked().bits(), p->bits());
  }
}

TEST(IPPrefixTest, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix do not matter
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},       // families never mix
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "fe80::1%en0", true},
      {"192.168.76.0/23", "192.168.77.255", true},
      {"192.168.76.0/23", "192.168.78.0", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.addr);
    auto p = IPPrefix::parse(c.prefix);
    auto a = IPAddr::parse(c.addr);
    ASSERT_TRUE(p && a);
    EXPECT_EQ(p->contains(*a), c.in);
  }
  // An invalid prefix contains nothing, and no prefix contains an invalid address.
  EXPECT_FALSE(IPPrefix().contains(IPAddr::v4(1, 2, 3, 4)));
  EXPECT_FALSE(IPPrefix::parse("0.0.0.0/0")->contains(IPAddr()));
}

TEST(IPPrefixTest, OrderingAndEquality) {
  EXPECT_EQ(*IPPrefix::parse("10.0.0.0/8"), IPPrefix(IPAddr::v4(10, 0, 0, 0), 8));
  EXPECT_NE(*IPPrefix::parse("10.0.0.0/8"), *IPPrefix::parse("10.0.0.0/16"));
  EXPECT_NE(*IPPrefix::parse("10.1.0.0/8"), *IPPrefix::parse("10.0.0.0/8"));
  EXPECT_FALSE(IPPrefix().valid());
}

}  // namespace
}  // namespace ordaline
