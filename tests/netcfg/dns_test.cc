/*
 * Checks the readers for the tool's service, server and domain listings, then the DNS and
 * search-domain setters and restorers, driven by fakeRunner, which records each command line and
 * answers from a table keyed by its joined text. The setters list services, then read and set each
 * enabled one in listing order, returning what they read as saved settings that the restorers
 * write back. A failed set stops the run and rolls back the services already changed; a failed
 * read skips that service. The readers turn any output that is not a clean list into the single
 * value Empty.
 */
#include "netcfg/dns.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_runner.h"

namespace ordaline {
namespace {

using testing::fakeRunner;
using strings = std::vector<std::string>;

const char* const kHeader = "An asterisk (*) denotes that a network service is disabled.";
const char* const kNoServers = "There aren't any DNS Servers set on Ethernet.";
const char* const kNoDomains = "There aren't any Search Domains set on Ethernet.";

// Text that does not parse gives a default IPAddr instead of failing; every text used here parses.
IPAddr ip(const char* text) {
  return IPAddr::parse(text).value_or(IPAddr{});
}

TEST(ParseServices, Table) {
  struct {
    const char* name;
    std::string output;
    strings want;
  } cases[] = {
      {"header, disabled and blank lines",
       std::string(kHeader) +
           "\nWi-Fi\n*Bluetooth PAN\n\n  Thunderbolt Bridge  \nUSB 10/100/1000 LAN\n",
       {"Wi-Fi", "Thunderbolt Bridge", "USB 10/100/1000 LAN"}},
      {"line 0 naming asterisk is dropped even as a service",
       "My asterisk VPN\nWi-Fi\n",
       {"Wi-Fi"}},
      {"a later line naming asterisk is a service",
       std::string(kHeader) + "\nasterisk lab\n",
       {"asterisk lab"}},
      {"no header", "Ethernet\nWi-Fi", {"Ethernet", "Wi-Fi"}},
      {"only disabled services", std::string(kHeader) + "\n*Wi-Fi\n", {}},
      {"empty output", "", {}},
      {"leading blank lines before the header",
       "\n\n" + std::string(kHeader) + "\nWi-Fi\n",
       {"Wi-Fi"}},
  };
  // The first non-blank line is dropped when it contains asterisk, while later lines with that
  // word are services; lines starting with * are disabled services, blank lines are skipped and
  // names are trimmed.
  for (const auto& c : cases) EXPECT_EQ(parseServices(c.output), c.want) << c.name;
}

TEST(ParseDnsServers, Table) {
  struct {
    const char* name;
    const char* output;
    strings want;
  } cases[] = {
      {"two addresses in order", "192.168.1.53\n2001:db8::53\n", {"192.168.1.53", "2001:db8::53"}},
      {"kept as printed, trimmed", "  2001:DB8:0::53 \r\n", {"2001:DB8:0::53"}},
      {"the no-servers sentence", kNoServers, {"Empty"}},
      {"empty output", "", {"Empty"}},
      {"white space only", " \n\t\n", {"Empty"}},
      {"an address and another line", "192.168.1.53\nsomething else\n", {"Empty"}},
      {"a blank line between addresses", "192.168.1.53\n\n192.168.1.54\n", {"Empty"}},
      {"a scoped address", "fe80::1%en0\n", {"Empty"}},
      {"a host name", "dns.example.net\n", {"Empty"}},
  };
  // Addresses are kept as printed, trimmed of spaces and the carriage return; any other line, a
  // blank line between addresses, a scoped address or a host name turns the whole result into
  // Empty, never a partial list.
  for (const auto& c : cases) EXPECT_EQ(parseDnsServers(c.output), c.want) << c.name;
}

TEST(ParseSearchDomains, Table) {
  struct {
    const char* name;
    const char* output;
    strings want;
  } cases[] = {
      {"two domains in order",
       "corp.example.com\nexample.net.\n",
       {"corp.example.com", "example.net."}},
      {"single label", "lan\n", {"lan"}},
      {"an underscore", "corp.example.com\nsrv_x.example.com\n", {"Empty"}},
      {"a hyphen at a label start", "-corp.example.com\n", {"Empty"}},
      {"the no-domains sentence", kNoDomains, {"Empty"}},
      {"empty output", "", {"Empty"}},
      {"a 64-character label",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example\n",
       {"Empty"}},
  };
  // A trailing dot, a single label and mixed case are accepted; an underscore, a label starting
  // with a hyphen or a 64-character label turns the whole result into Empty.
  for (const auto& c : cases) EXPECT_EQ(parseSearchDomains(c.output), c.want) << c.name;
}

// A host with three enabled services, one disabled, and the tool's header line.
void threeServices(fakeRunner& fake) {
  fake.answer("networksetup -listallnetworkservices",
              testing::ok(std::string(kHeader) +
                          "\nWi-Fi\n*Bluetooth PAN\nEthernet\nThunderbolt Bridge\n"));
  fake.answer("networksetup -getdnsservers Wi-Fi", testing::ok("192.168.1.1\n"));
  // Ethernet answers with the no-servers sentence, so its saved value is Empty.
  fake.answer("networksetup -getdnsservers Ethernet", testing::ok(kNoServers));
  fake.answer("networksetup -getdnsservers Thunderbolt Bridge",
              testing::ok("10.0.0.53\nfd00::53\n"));
}

TEST(SetDNS, SavesAndSetsEveryEnabledService) {
  fakeRunner fake;
  threeServices(fake);
  // fd10:0:0::1 reaches the tool as fd10::1, the canonical text of the address.
  Result<savedSettings> saved = setDNS(fake.fn(), {ip("10.64.0.1"), ip("fd10:0:0::1")});
  ASSERT_FALSE(saved.err) << saved.err.message();
  EXPECT_EQ(saved.value, (savedSettings{{"Wi-Fi", {"192.168.1.1"}},
                                        {"Ethernet", {"Empty"}},
                                        {"Thunderbolt Bridge", {"10.0.0.53", "fd00::53"}}}));
  // Each service is read, then set, before the next one is touched, in listing order; Bluetooth
  // PAN is disabled and never appears.
  EXPECT_EQ(fake.callTexts(),
            (strings{
                "networksetup -listallnetworkservices",
                "networksetup -getdnsservers Wi-Fi",
                "networksetup -setdnsservers Wi-Fi 10.64.0.1 fd10::1",
                "networksetup -getdnsservers Ethernet",
                "networksetup -setdnsservers Ethernet 10.64.0.1 fd10::1",
                "networksetup -getdnsservers Thunderbolt Bridge",
                "networksetup -setdnsservers Thunderbolt Bridge 10.64.0.1 fd10::1",
            }));
  // A service name with spaces stays one argument.
  EXPECT_EQ(fake.calls()[5],
            (testing::line{"networksetup", "-getdnsservers", "Thunderbolt Bridge"}));
}

TEST(SetDNS, SecondSetFailsRollsBackFirstAndSecond) {
  fakeRunner fake;
  threeServices(fake);
  // Only the exact text with this one server fails; every other command line still succeeds with
  // no output.
  fake.answer("networksetup -setdnsservers Ethernet 10.64.0.1",
              testing::fail("networksetup -setdnsservers Ethernet 10.64.0.1: Ethernet is not a "
                            "recognized network service."));
  Result<savedSettings> saved = setDNS(fake.fn(), {ip("10.64.0.1")});
  ASSERT_TRUE(saved.err);
  EXPECT_EQ(saved.err.message(),
            "networksetup -setdnsservers Ethernet 10.64.0.1: Ethernet is not a recognized network "
            "service.");
  EXPECT_TRUE(saved.value.empty());

  strings calls = fake.callTexts();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(strings(calls.begin(), calls.begin() + 5),
            (strings{
                "networksetup -listallnetworkservices",
                "networksetup -getdnsservers Wi-Fi",
                "networksetup -setdnsservers Wi-Fi 10.64.0.1",
                "networksetup -getdnsservers Ethernet",
                "networksetup -setdnsservers Ethernet 10.64.0.1",
            }));
  strings rollback(calls.begin() + 5, calls.end());
  // The order of the rollback calls is not asserted, so they are sorted; both Wi-Fi and the failed
  // Ethernet are written back, Ethernet with Empty.
  std::sort(rollback.begin(), rollback.end());
  EXPECT_EQ(rollback, (strings{"networksetup -setdnsservers Ethernet Empty",
                               "networksetup -setdnsservers Wi-Fi 192.168.1.1"}));
  // Thunderbolt Bridge comes after the failure, so it is neither read nor set.
  for (const std::string& c : calls) EXPECT_EQ(c.find("Thunderbolt"), std::string::npos) << c;
}

TEST(SetDNS, UnreadableServiceIsLeftAlone) {
  fakeRunner fake;
  threeServices(fake);
  fake.answer("networksetup -getdnsservers Ethernet",
              testing::fail("networksetup -getdnsservers Ethernet: boom"));
  // A failed read is not an error for setDNS: Ethernet is left out of the saved settings and never
  // set.
  Result<savedSettings> saved = setDNS(fake.fn(), {ip("10.64.0.1")});
  ASSERT_FALSE(saved.err);
  EXPECT_EQ(saved.value, (savedSettings{{"Wi-Fi", {"192.168.1.1"}},
                                        {"Thunderbolt Bridge", {"10.0.0.53", "fd00::53"}}}));
  for (const std::string& c : fake.callTexts()) {
    EXPECT_NE(c, "networksetup -setdnsservers Ethernet 10.64.0.1");
  }
  // At stop the skipped service is not touched either.
  fakeRunner stop;
  // A fresh runner with no answers lets every restore call succeed; the restore touches only the
  // saved entries.
  restoreDNS(stop.fn(), saved.value);
  strings restored = stop.callTexts();
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, (strings{"networksetup -setdnsservers Thunderbolt Bridge 10.0.0.53 fd00::53",
                               "networksetup -setdnsservers Wi-Fi 192.168.1.1"}));
}

TEST(SetDNS, ListingFailsChangesNothing) {
  fakeRunner fake;
  fake.answer("networksetup -listallnetworkservices",
              testing::fail("networksetup -listallnetworkservices: no such tool"));
  Result<savedSettings> saved = setDNS(fake.fn(), {ip("10.64.0.1")});
  ASSERT_TRUE(saved.err);
  EXPECT_EQ(saved.err.message(), "networksetup -listallnetworkservices: no such tool");
  // The listing's error is returned unchanged and no further command runs.
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(SetDNS, NoEnabledServiceIsNoChange) {
  fakeRunner fake;
  fake.answer("networksetup -listallnetworkservices",
              testing::ok(std::string(kHeader) + "\n*Wi-Fi\n"));
  // With only a disabled service there is nothing to read or set, and that is not an error.
  Result<savedSettings> saved = setDNS(fake.fn(), {ip("10.64.0.1")});
  EXPECT_FALSE(saved.err);
  EXPECT_TRUE(saved.value.empty());
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(SetSearch, SetsDomainsUnchangedAndRollsBackWithSearchDomains) {
  fakeRunner fake;
  fake.answer("networksetup -listallnetworkservices", testing::ok("Wi-Fi\nEthernet\n"));
  fake.answer("networksetup -getsearchdomains Wi-Fi", testing::ok("home.arpa\n"));
  fake.answer("networksetup -getsearchdomains Ethernet", testing::ok(kNoDomains));
  // Domains pass through unchanged, keeping case and the trailing dot; call 2 is the set for
  // Wi-Fi, after the listing and its read.
  Result<savedSettings> saved = setSearch(fake.fn(), {"corp.example.com", "Lab.Example."});
  ASSERT_FALSE(saved.err);
  EXPECT_EQ(saved.value, (savedSettings{{"Wi-Fi", {"home.arpa"}}, {"Ethernet", {"Empty"}}}));
  EXPECT_EQ(fake.callTexts()[2],
            "networksetup -setsearchdomains Wi-Fi corp.example.com Lab.Example.");

  fakeRunner failing;
  failing.answer("networksetup -listallnetworkservices", testing::ok("Wi-Fi\n"));
  failing.answer("networksetup -getsearchdomains Wi-Fi", testing::ok("home.arpa\n"));
  failing.answer("networksetup -setsearchdomains Wi-Fi corp.example.com",
                 testing::fail("networksetup -setsearchdomains Wi-Fi corp.example.com: denied"));
  Result<savedSettings> failed = setSearch(failing.fn(), {"corp.example.com"});
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.message(), "networksetup -setsearchdomains Wi-Fi corp.example.com: denied");
  // When the set fails, the last call writes back what was read, using the search-domain command
  // rather than the DNS one.
  EXPECT_EQ(failing.callTexts().back(), "networksetup -setsearchdomains Wi-Fi home.arpa");
}

TEST(Restore, TriesEveryEntryAndWritesEmptyBack) {
  fakeRunner fake;
  fake.answer("networksetup -setdnsservers Ethernet Empty", testing::fail("networksetup: failed"));
  savedSettings saved{{"Ethernet", {"Empty"}}, {"Wi-Fi", {"192.168.1.1", "192.168.1.2"}}};
  // The failure for Ethernet does not stop the restore of Wi-Fi, and a saved Empty is passed to
  // the tool as the literal word.
  restoreDNS(fake.fn(), saved);
  strings calls = fake.callTexts();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (strings{"networksetup -setdnsservers Ethernet Empty",
                            "networksetup -setdnsservers Wi-Fi 192.168.1.1 192.168.1.2"}));

  fakeRunner search;
  // Search domains are restored with their own command; Empty is passed through the same way.
  restoreSearch(search.fn(), {{"Wi-Fi", {"Empty"}}});
  EXPECT_EQ(search.callTexts(), strings{"networksetup -setsearchdomains Wi-Fi Empty"});
}

}  // namespace
}  // namespace ordaline
