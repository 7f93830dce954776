/*
 * Tests parseConfig, which turns sectioned key = value tunnel text into a config record, along
 * with its helpers checkKey, splitList and parsePrefixOrAddr and the kMaxConfigBytes limit.
 * Accepted texts are checked by flattening the record with describe() and comparing the whole
 * string, so every field is checked in each case. Refused texts are checked by their exact message
 * and must leave the returned record empty. minimal() and minimalRecord() build the smallest
 * accepted text and its matching record, so each case adds only the lines it tests.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>

namespace ordaline {
namespace {

// Three well-formed base64 keys, reused as private, public and preshared keys. Their values are
// used only as opaque text.
const std::string kKeyA = "AhRySSx/Yr6ehkn359Tg5HHCdY5RpWfpo1YIr/IYUf4=";
const std::string kKeyB = "gZJKJxHhPu9IVCQjpyA2vouINI0FC1Wnn7eZHONQfJk=";
const std::string kKeyC = "Vsn/u2cMWEsWXKrwfu0F9AAmC0dtbxfWnaE4dIxT+94=";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // Commas go only between items. An empty vector gives an empty string, which is why an empty
  // list shows as "DNS=" in a record.
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Each element must provide str(), which gives the text compared for addresses, prefixes and DNS
// entries.
template <class T>
std::string joinedStr(const std::vector<T>& items) {
  std::vector<std::string> texts;
  for (const auto& i : items) texts.push_back(i.str());
  return joined(texts);
}

// The record as one line per field, so a case states the whole expected result.
std::string describe(const config& c) {
  std::string out = "PrivateKey=" + std::string(c.PrivateKey.view()) + "\n";
  out += "Addresses=" + joinedStr(c.Addresses) + "\n";
  out += "DNS=" + joinedStr(c.DNS) + "\n";
  out += "DNSSearch=" + joined(c.DNSSearch) + "\n";
  // A zero here means the key was not given, since the explicit value 0 is refused for MTU in
  // badCases.
  out += "MTU=" + std::to_string(c.MTU) + " ListenPort=" + std::to_string(c.ListenPort) + "\n";
  for (const auto& p : c.Peers) {
    // Peers appear in file order, one line each, with absent optional fields printed empty or as
    // 0.
    out += "Peer " + p.PublicKey + " psk=" + std::string(p.PresharedKey.view()) + " ep=" + p.Endpoint +
           " ips=" + joinedStr(p.AllowedIPs) + " ka=" + std::to_string(p.Keepalive) + "\n";
  }
  return out;
}

// A minimal valid text around extra interface and peer lines.
std::string minimal(const std::string& ifaceExtra = "", const std::string& peerExtra = "") {
  return "[Interface]\nPrivateKey = " + kKeyA + "\nAddress = 10.0.0.2/32\n" + ifaceExtra + "[Peer]\nPublicKey = " +
         kKeyB + "\n" + peerExtra;
}

std::string minimalRecord(const std::string& dns = "", const std::string& search = "",
                          const std::string& peer = "psk= ep= ips= ka=0", const std::string& mtuPort = "MTU=0 ListenPort=0") {
  return "PrivateKey=" + kKeyA + "\nAddresses=10.0.0.2/32\nDNS=" + dns + "\nDNSSearch=" + search + "\n" + mtuPort +
         "\nPeer " + kKeyB + " " + peer + "\n";
}

// One accepted input: a label for SCOPED_TRACE, the text, and the describe() output expected for
// it.
struct GoodCase {
  const char* name;
  std::string text;
  std::string record;
};

// Besides their labels, these cases fix the following rules. Keys such as Table, FwMark and the
// application lists are accepted and leave no trace in the record. DNS entries that are host names
// go to DNSSearch, and entries that are neither an address nor a usable name are dropped. A peer
// that repeats a single-value key keeps the last value, while AllowedIPs lines accumulate in
// order. Header spellings such as "[ Peer ]", "[[Peer]]" and "[Peer" each start a new peer.
std::vector<GoodCase> goodCases() {
  return {
      {"full text with comments, CRLF and every key",
       "# tunnel to the office\r\n"
       "[Interface]\r\n"
       "PrivateKey = " + kKeyA + "   # trailing comment\r\n"
       "Address = 10.0.0.2/24, fd00::2/64\r\n"
       "DNS = 10.0.0.1, corp.example\r\n"
       "MTU = 1420\r\n"
       "ListenPort = 51820\r\n"
       "Table = off\r\nFwMark = 0x51\r\nIncludedApplications = a, b\r\nExcludedApplications = c\r\n"
       "\r\n"
       "[Peer]\r\n"
       "PublicKey = " + kKeyB + "\r\n"
       "PresharedKey = " + kKeyC + "\r\n"
       "Endpoint = vpn.example.com:51820\r\n"
       "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
       "PersistentKeepalive = 25\r\n",
       "PrivateKey=" + kKeyA + "\nAddresses=10.0.0.2/24,fd00::2/64\nDNS=10.0.0.1\nDNSSearch=corp.example\n"
       "MTU=1420 ListenPort=51820\n"
       "Peer " + kKeyB + " psk=" + kKeyC + " ep=vpn.example.com:51820 ips=0.0.0.0/0,::/0 ka=25\n"},
      {"keys and section names in any case",
       "[INTERFACE]\nPRIVATEKEY=" + kKeyA + "\naddress=10.0.0.2\n[peer]\npUbLiCkEy=" + kKeyB + "\n",
       minimalRecord()},
      {"peer headers: spaces, doubled brackets, no closing bracket",
       minimal() + "[ Peer ]\nPublicKey=" + kKeyC + "\n[[Peer]]\nPublicKey=" + kKeyB + "\n[Peer\nPublicKey=" + kKeyC +
           "\n",
       minimalRecord() + "Peer " + kKeyC + " psk= ep= ips= ka=0\nPeer " + kKeyB + " psk= ep= ips= ka=0\nPeer " +
           kKeyC + " psk= ep= ips= ka=0\n"},
      {"header followed by a comment", "[Interface] # home\nPrivateKey=" + kKeyA +
           "\nAddress=10.0.0.2\n[Peer];x\nPublicKey=" + kKeyB + "\n",
       minimalRecord()},
      {"commented-out command keys are comments",
       minimal("# PostUp = iptables -A FORWARD\n; SaveConfig = true\nMTU = 1400 # PreDown = x\n"),
       minimalRecord("", "", "psk= ep= ips= ka=0", "MTU=1400 ListenPort=0")},
      {"several [Interface] sections merge; list keys accumulate; single keys keep the last",
       "[Interface]\nPrivateKey=" + kKeyC + "\nAddress=10.0.0.2\nDNS=1.1.1.1\nMTU=1500\n[Peer]\nPublicKey=" + kKeyC +
           "\nPublicKey=" + kKeyB + "\nAllowedIPs=10.1.0.0/16\nAllowedIPs=10.2.0.0/16\nEndpoint=a:1\nEndpoint=b:2\n"
           "PersistentKeepalive=5\nPersistentKeepalive=0\n"
           "[Interface]\nPrivateKey=" + kKeyA + "\nAddress=fd00::2\nDNS=1.0.0.1\nMTU=1280\nListenPort=1\nListenPort=2\n",
       "PrivateKey=" + kKeyA + "\nAddresses=10.0.0.2/32,fd00::2/128\nDNS=1.1.1.1,1.0.0.1\nDNSSearch=\n"
       "MTU=1280 ListenPort=2\nPeer " + kKeyB + " psk= ep=b:2 ips=10.1.0.0/16,10.2.0.0/16 ka=0\n"},
      {"MTU at both ends of its range", minimal("MTU = 576\n"),
       minimalRecord("", "", "psk= ep= ips= ka=0", "MTU=576 ListenPort=0")},
      {"MTU 65535 with a sign", minimal("MTU = +65535\n"),
       minimalRecord("", "", "psk= ep= ips= ka=0", "MTU=65535 ListenPort=0")},
      {"negative and zero listen port and keepalive are taken as written",
       minimal("ListenPort = -5\n", "PersistentKeepalive = -1\n"),
       minimalRecord("", "", "psk= ep= ips= ka=-1", "MTU=0 ListenPort=-5")},
      {"listen port beyond the port range is not checked here", minimal("ListenPort = 70000\n"),
       minimalRecord("", "", "psk= ep= ips= ka=0", "MTU=0 ListenPort=70000")},
      {"empty lists add nothing; a peer without allowed IPs is valid",
       minimal("Address =\nDNS = \n", "AllowedIPs =\nAllowedIPs = , ,\n"), minimalRecord()},
      {"allowed IPs lose host bits, addresses keep them",
       "[Interface]\nPrivateKey=" + kKeyA + "\nAddress=10.1.2.3/8, 2001:db8::7/64\n[Peer]\nPublicKey=" + kKeyB +
           "\nAllowedIPs=10.1.2.3/8, 2001:db8::7/64, 192.168.1.9, fd00::9\n",
       "PrivateKey=" + kKeyA + "\nAddresses=10.1.2.3/8,2001:db8::7/64\nDNS=\nDNSSearch=\nMTU=0 ListenPort=0\nPeer " +
           kKeyB + " psk= ep= ips=10.0.0.0/8,2001:db8::/64,192.168.1.9/32,fd00::9/128 ka=0\n"},
      {"DNS: addresses, host names, and entries that are dropped",
       minimal("DNS = 1.1.1.1, fe80::1%en0, corp.example, bad_name, 1.2.3, example.com., -x.com, ::ffff:1.2.3.4\n"),
       minimalRecord("1.1.1.1,fe80::1%en0,::ffff:1.2.3.4", "corp.example,1.2.3,example.com.")},
      {"zones are dropped from addresses and allowed IPs",
       "[Interface]\nPrivateKey=" + kKeyA + "\nAddress=fe80::2%en0\n[Peer]\nPublicKey=" + kKeyB +
           "\nAllowedIPs=fe80::1%utun4\n",
       "PrivateKey=" + kKeyA + "\nAddresses=fe80::2/128\nDNS=\nDNSSearch=\nMTU=0 ListenPort=0\nPeer " + kKeyB +
           " psk= ep= ips=fe80::1/128 ka=0\n"},
      {"endpoints stay as written, any port text",
       minimal("", "Endpoint = [2001:DB8::1]:51820\n") + "[Peer]\nPublicKey=" + kKeyC + "\nEndpoint = host:\n" +
           "[Peer]\nPublicKey=" + kKeyC + "\nEndpoint = 1.2.3.4:port\n",
       minimalRecord("", "", "psk= ep=[2001:DB8::1]:51820 ips= ka=0") + "Peer " + kKeyC + " psk= ep=host: ips= ka=0\n" +
           "Peer " + kKeyC + " psk= ep=1.2.3.4:port ips= ka=0\n"},
      {"white space around keys and values, Unicode spaces included",
       "\t[Interface]  \n  PrivateKey\t=\t" + kKeyA + "\xc2\xa0\n\xe3\x80\x80" "Address=10.0.0.2\n[Peer]\nPublicKey  =" +
           kKeyB,
       minimalRecord()},
      {"capitals whose lower case is ASCII (U+0130, KELVIN SIGN) spell keys too",
       "[\xc4\xb0nterface]\nPrivateKey=" + kKeyA + "\nAddress=10.0.0.2\n[Peer]\nPublicKey=" + kKeyB +
           "\nPersistent\xe2\x84\xaa" "eepalive=7\n",
       minimalRecord("", "", "psk= ep= ips= ka=7")},
      {"a lone carriage return is white space at the end of the last line",
       minimal() + "\r", minimalRecord()},
  };
}

TEST(ParseConfigTest, AcceptedTexts) {
  for (const auto& c : goodCases()) {
    SCOPED_TRACE(c.name);
    auto r = parseConfig(c.text);
    // ASSERT so that a refused text is not also reported as a describe() mismatch.
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(describe(r.value), c.record);
  }
}

// One refused input: a label, the text, and the exact error message expected for it.
struct BadCase {
  const char* name;
  std::string text;
  std::string message;
};

// A command key is reported ahead of "key outside a section" on the same line, yet an unknown
// header on an earlier line still wins. Unknown keys are named in lower case, non-ASCII letters
// included. Line-numbered messages come from the line being read. Completeness messages carry no
// line number because they are checked only after the last line.
std::vector<BadCase> badCases() {
  // Shared so that every command-key row expects the same wording.
  const std::string commands = "config: commands (PreUp/PostUp/PreDown/PostDown) are not allowed";
  const std::string needs = "config: [Interface] needs PrivateKey and Address";
  return {
      // Command keys: anywhere, any case, before the number-bearing checks.
      {"PostUp in the interface", minimal("PostUp = touch /tmp/x\n"), commands},
      {"lower-case preup before any section", "preup=x\n" + minimal(), commands},
      {"PreDown in a peer section", minimal("", "PreDown=x\n"), commands},
      {"PostDown with spaces before =", minimal("  PostDown   = x\n"), commands},
      {"SaveConfig", minimal("SaveConfig = true\n"), commands},
      {"an unknown header before a command key", "[Nope]\nPostUp=x\n", "line 1: unknown section"},
      // Sections.
      {"space inside a section name", "[Inter face]\n", "line 1: unknown section"},
      {"empty header", "[]\n", "line 1: unknown section"},
      {"comment cuts a header name", "[Pe#er]\n", "line 1: unknown section"},
      // Lines.
      {"text without = before any section", "hello\n", "line 1: expected key = value"},
      {"text without = in a section", "[Interface]\n\n# c\nAddress 10.0.0.2\n", "line 4: expected key = value"},
      {"byte-order mark is not removed", "\xef\xbb\xbf" + minimal(), "line 1: expected key = value"},
      {"key before the first header", "PrivateKey = " + kKeyA + "\n[Interface]\n", "line 1: key outside a section"},
      {"interface key in a peer", minimal("", "PrivateKey = " + kKeyA + "\n"), "line 6: unknown key privatekey"},
      {"peer key in the interface", minimal("Endpoint = a:1\n"), "line 4: unknown key endpoint"},
      {"unknown key named in lower case", minimal("FooBar = 1\n"), "line 4: unknown key foobar"},
      {"empty key", minimal("= 1\n"), "line 4: unknown key "},
      {"non-ASCII key named in lower case", minimal("\xc3\x84ndern = 1\n"), "line 4: unknown key \xc3\xa4ndern"},
      // Keys.
      {"43-character key without =", "[Interface]\nPrivateKey = " + kKeyA.substr(0, 43) + "\n",
       "line 2: key must be 32 bytes base64"},
      {"empty key value", "[Interface]\nPrivateKey =\n", "line 2: key must be 32 bytes base64"},
      {"16-byte key", "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAA==\n", "line 2: key must be 32 bytes base64"},
      {"33-byte key", "[Interface]\nPrivateKey = " + std::string(44, 'A') + "\n", "line 2: key must be 32 bytes base64"},
      {"URL-safe alphabet", minimal("", "PresharedKey = ____________________________________________\n"),
       "line 6: key must be 32 bytes base64"},
      {"bad public key", minimal("", "PublicKey = x\n"), "line 6: key must be 32 bytes base64"},
      // Addresses.
      {"prefix length too long", minimal("Address = 10.0.0.1/33\n"), "line 4: bad address \"10.0.0.1/33\""},
      {"second element bad", minimal("Address = 10.0.0.3, nope\n"), "line 4: bad address \"nope\""},
      {"host name as address", minimal("", "AllowedIPs = example.com\n"), "line 6: bad address \"example.com\""},
      {"zone in a prefix", minimal("", "AllowedIPs = fe80::1%en0/64\n"), "line 6: bad address \"fe80::1%en0/64\""},
      {"escaped in the message", minimal("Address = 10.0.0.1\"\n"), "line 4: bad address \"10.0.0.1\\\"\""},
      // Numbers.
      {"MTU 575", minimal("MTU = 575\n"), "line 4: MTU out of range"},
      {"MTU 65536", minimal("MTU = 65536\n"), "line 4: MTU out of range"},
      {"MTU 0", minimal("MTU = 0\n"), "line 4: MTU out of range"},
      {"empty MTU", minimal("MTU =\n"), "line 4: parsing \"\": invalid syntax"},
      {"MTU with a unit", minimal("MTU = 1400b\n"), "line 4: parsing \"1400b\": invalid syntax"},
      {"huge MTU", minimal("MTU = 99999999999999999999\n"), "line 4: parsing \"99999999999999999999\": value out of range"},
      {"listen port not a number", minimal("ListenPort = 0x10\n"), "line 4: parsing \"0x10\": invalid syntax"},
      {"keepalive not a number", minimal("", "PersistentKeepalive = off\n"), "line 6: parsing \"off\": invalid syntax"},
      // Endpoints.
      {"empty endpoint", minimal("", "Endpoint =\n"), "line 6: missing port in address"},
      {"endpoint without port", minimal("", "Endpoint = host\n"), "line 6: address host: missing port in address"},
      {"bare IPv6 endpoint", minimal("", "Endpoint = 2001:db8::1:51820\n"),
       "line 6: address 2001:db8::1:51820: too many colons in address"},
      {"unclosed bracket", minimal("", "Endpoint = [::1:51820\n"), "line 6: address [::1:51820: missing ']' in address"},
      {"stray bracket", minimal("", "Endpoint = a]:1\n"), "line 6: address a]:1: unexpected ']' in address"},
      // Completeness, after the last line.
      {"empty text", "", needs},
      {"comments only", "# nothing\n; here\n\n", needs},
      {"no private key", "[Interface]\nAddress = 10.0.0.2\n[Peer]\nPublicKey = " + kKeyB + "\n", needs},
      {"no address", "[Interface]\nPrivateKey = " + kKeyA + "\n[Peer]\nPublicKey = " + kKeyB + "\n", needs},
      {"no address and no peer", "[Interface]\nPrivateKey = " + kKeyA + "\n", needs},
      {"no peer", "[Interface]\nPrivateKey = " + kKeyA + "\nAddress = 10.0.0.2\n", "config: at least one [Peer]"},
      {"a peer without public key", minimal() + "[Peer]\nEndpoint = a:1\n", "config: peer without PublicKey"},
      // The first failure wins.
      {"first of two failures", minimal("MTU = 1\nBogus = 2\n"), "line 4: MTU out of range"},
  };
}

TEST(ParseConfigTest, RefusedTexts) {
  for (const auto& c : badCases()) {
    SCOPED_TRACE(c.name);
    auto r = parseConfig(c.text);
    // On an unexpected success, the record that was built is printed to show what the parser made
    // of the text.
    ASSERT_TRUE(r.err) << describe(r.value);
    EXPECT_EQ(r.err.message(), c.message);
    // Any error must come with an empty record, so a caller can never act on fields parsed before
    // the failing line.
    EXPECT_TRUE(r.value.Peers.empty() && r.value.PrivateKey.empty());  // nothing partial
  }
}

// Pads a valid text with a trailing comment to exactly `size` bytes.
std::string paddedTo(size_t size) {
  // The trailing '#' turns the padding into a comment, so the text stays valid at any length. size
  // must be at least the length of this prefix, since the subtraction is unsigned.
  std::string text = minimal() + "#";
  text.append(size - text.size(), 'x');
  return text;
}

TEST(ParseConfigTest, SizeLimit) {
  // The limit is inclusive: exactly kMaxConfigBytes is accepted, and one byte more is refused.
  EXPECT_FALSE(parseConfig(paddedTo(kMaxConfigBytes)).err);
  auto r = parseConfig(paddedTo(kMaxConfigBytes + 1));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "config too large");
  // Refused before any line is read: a command key on line 1 is not what is reported.
  std::string big = "PostUp = x\n" + paddedTo(kMaxConfigBytes);
  EXPECT_EQ(parseConfig(big).err.message(), "config too large");
}

TEST(ParseConfigTest, LineNumbersCountEveryLine) {
  // Every line is counted: "" (1), "# c" (2), "" (3), "[Interface]\r" (4), ";x" (5), "" (6), ""
  // (7), "Bogus = 1" (8). Blank lines, comments and CRLF endings all count.
  std::string text = "\n# c\n\n[Interface]\r\n;x\n\n\nBogus = 1\n";
  EXPECT_EQ(parseConfig(text).err.message(), "line 8: unknown key bogus");
}

// Only the exact 44-character padded form that decodes to 32 bytes passes. Surrounding space,
// extra or missing padding, and lengths of 43 or 48 characters all fail with one shared message.
TEST(CheckKeyTest, ExactlyThirtyTwoBytes) {
  EXPECT_FALSE(checkKey(kKeyA));
  const std::string bad[] = {
      "", "=", kKeyA.substr(0, 43), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "AhRySSx/Yr6ehkn359Tg5HHCdY5RpWfpo1YIr/IYUf5=",  // unused low bits set
      " " + kKeyA, kKeyA + "=", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  for (const auto& k : bad) {
    SCOPED_TRACE(k);
    Error e = checkKey(k);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "key must be 32 bytes base64");
  }
}

TEST(SplitListTest, TrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  // Each piece is trimmed and empty pieces are dropped, so input of only separators and spaces
  // gives an empty list. Inner spaces stay, as in "a b".
  EXPECT_EQ(splitList(""), V{});
  EXPECT_EQ(splitList(" , ,"), V{});
  EXPECT_EQ(splitList("a"), V{"a"});
  EXPECT_EQ(splitList(" a ,b,, c\t"), (V{"a", "b", "c"}));
  EXPECT_EQ(splitList("a b, c"), (V{"a b", "c"}));
}

// CIDR form is tried first; otherwise a bare address gets a full-length prefix (/32 or /128). A
// zone on a bare address is dropped, but a zone combined with a prefix is refused. The message
// quotes the input with quotes and control characters escaped, while non-ASCII bytes are kept.
TEST(ParsePrefixOrAddrTest, CidrThenBareAddress) {
  struct Case {
    const char* in;
    const char* out;  // prefix text, or the message
    bool ok;
  } cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", true},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"2001:db8::1", "2001:db8::1/128", true},
      {"fe80::1%en0", "fe80::1/128", true},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128", true},
      {"fe80::1%en0/64", "bad address \"fe80::1%en0/64\"", false},
      {"10.1.2.3/", "bad address \"10.1.2.3/\"", false},
      {"", "bad address \"\"", false},
      {"10.0.0.1/33", "bad address \"10.0.0.1/33\"", false},
      {"caf\xc3\xa9\n", "bad address \"caf\xc3\xa9\\n\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parsePrefixOrAddr(c.in);
    if (c.ok) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.str(), c.out);
      // Every accepted prefix comes out without a zone, whatever the input held.
      EXPECT_TRUE(r.value.addr().zone().empty());
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), c.out);
    }
  }
}

}  // namespace
}  // namespace ordaline
