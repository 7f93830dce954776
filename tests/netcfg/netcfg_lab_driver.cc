// Drives the route plan, the DNS settings and the DNS lock against the real host tools,
// one step per invocation, for the network-configuration lab test (tests/lab/netcfg.sh).
//
//   route-up IFACE ENDPOINT:PORT   full-tunnel plan for IFACE, endpoint route included
//   route-down ENDPOINT:PORT       the endpoint's delete plan
//   dns-set STATE SERVER... [-- DOMAIN...]   setDNS (and setSearch), saved maps to STATE
//   dns-restore STATE              restoreSearch, then restoreDNS, from STATE
//   lock DIR NAME IFACE SERVER...  lockDNS
//   unlock DIR NAME                unlockDNS
//   query SERVER [LOCALPORT]       one DNS query over UDP: answered, refused or timeout
//   connect SERVER PORT            one TCP connection: connected, refused or timeout
//
// Exit status 0 on success ("answered" for query), 1 on failure ("refused"), 2 on a
// time-out, 3 on usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/text.h"
#include "netcfg/dns.h"
#include "netcfg/dnslock.h"
#include "netcfg/routes.h"
#include "tunnel/registry.h"

namespace ordaline {
namespace {

// Bounds both the UDP reply wait in query and the TCP connect wait in connectTcp; when it runs
// out, the command prints "timeout" and exits 2.
constexpr int kQueryTimeoutMs = 2000;
// Serves as the peer's Endpoint in fullTunnel and as the key that gateways maps to the
// command-line ENDPOINT, so the lookup takes that argument as the already resolved address.
const char* const kEndpointText = "vpn.lab:51820";

// Every unknown operation or wrong argument count ends here with status 3.
int usage() {
  std::cerr << "usage: netcfg_lab_driver "
               "route-up|route-down|dns-set|dns-restore|lock|unlock|query|connect ...\n";
  return 3;
}

// Prints the error on stderr and gives status 1, the driver's shared failure code.
int failWith(const Error& e) {
  std::cerr << e.message() << "\n";
  return 1;
}

// Reports a bad address on stderr but leaves the exit status to the caller; dnsSet and lock both
// turn an empty result into status 3.
std::optional<IPAddr> parseIP(const std::string& text) {
  std::optional<IPAddr> a = IPAddr::parse(text);
  if (!a) std::cerr << text << ": not an IP address\n";
  return a;
}

// The worked example's shape: both families' addresses, a full tunnel of both families.
config fullTunnel() {
  // Dereferences the parse results directly, so these fixed texts must parse.
  config conf;
  conf.Addresses = {*IPPrefix::parse("10.64.0.2/32"), *IPPrefix::parse("fd10::2/128")};
  peer p;
  p.AllowedIPs = {*IPPrefix::parse("0.0.0.0/0"), *IPPrefix::parse("::/0")};
  p.Endpoint = kEndpointText;
  conf.Peers = {p};
  return conf;
}

// The config's allowed IPs include both families' default prefixes, which is what gives the
// endpoint a gateway lookup through the host's route tool (a split tunnel would leave the map
// empty). An error here stops route-up and route-down before any command runs.
Result<endpointMap> gateways(const std::string& endpoint) {
  return endpointGateways(fullTunnel(), realRun, {{kEndpointText, endpoint}});
}

// Runs each command with its first word as the program and the rest as arguments, echoing the
// joined line and any error after "  -> ". With stopAtFailure the first error ends the run with
// status 1; without it every command is tried and the status is 0 whatever failed.
int runPlan(const std::vector<cmd>& plan, bool stopAtFailure) {
  for (const cmd& c : plan) {
    std::vector<std::string> args(c.begin() + 1, c.end());
    RunResult r = realRun(c.front(), args);
    std::string line;
    for (const std::string& part : c) line += (line.empty() ? "" : " ") + part;
    std::cout << line << (r.err ? "  -> " + r.err.message() : "") << "\n";
    if (r.err && stopAtFailure) return 1;
  }
  return 0;
}

// Stops at the first failed command, so a failed address or route leaves every later route
// unadded, including the endpoint route, which comes last.
int routeUp(const std::string& iface, const std::string& endpoint) {
  Result<endpointMap> eps = gateways(endpoint);
  if (eps.err) return failWith(eps.err);
  return runPlan(planUp(iface, fullTunnel(), eps.value), true);
}

// Carries on past failed deletes so each endpoint route gets its attempt; the status is 0 unless
// the gateway lookup failed.
int routeDown(const std::string& endpoint) {
  Result<endpointMap> eps = gateways(endpoint);
  if (eps.err) return failWith(eps.err);
  return runPlan(planDown(eps.value), false);
}

// STATE holds two sections, "dns" and "search", one "service\tvalue value..." line each.
void writeSaved(std::ostream& out, const char* section, const savedSettings& saved) {
  out << "[" << section << "]\n";
  for (const auto& [service, values] : saved) {
    out << service << "\t";
    for (size_t i = 0; i < values.size(); i++) out << (i ? " " : "") << values[i];
    out << "\n";
  }
}

// A missing file reads as an empty map. Lines longer than two characters that start with '['
// switch the current section, other lines without a tab are skipped, entries before any heading
// land under the empty section name, and a repeated service keeps its last line.
std::map<std::string, savedSettings> readSaved(const std::string& path) {
  std::map<std::string, savedSettings> sections;
  std::ifstream in(path);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.size() > 2 && line.front() == '[') {
      // Drops the first and last characters: "[search]" gives "search".
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::vector<std::string> values;
    for (std::string_view v : split(line.substr(tab + 1), " ")) values.emplace_back(v);
    sections[section][line.substr(0, tab)] = values;
  }
  return sections;
}

// Arguments before "--" must all be addresses, and the first bad one gives status 3 with nothing
// changed; everything after "--" is a search domain.
int dnsSet(const std::string& state, const std::vector<std::string>& rest) {
  std::vector<IPAddr> servers;
  std::vector<std::string> domains;
  bool inDomains = false;
  for (const std::string& a : rest) {
    if (a == "--") {
      inDomains = true;
    } else if (inDomains) {
      domains.push_back(a);
    } else if (std::optional<IPAddr> ip = parseIP(a)) {
      servers.push_back(*ip);
    } else {
      return 3;
    }
  }
  // DNS is set first; if the search domains then fail, DNS is put back from its saved map so the
  // host is not left half changed, and STATE is not written.
  Result<savedSettings> dns = setDNS(realRun, servers);
  if (dns.err) return failWith(dns.err);
  savedSettings search;
  // Without domains the search section is written empty, so a later dns-restore restores an empty
  // map for it.
  if (!domains.empty()) {
    Result<savedSettings> s = setSearch(realRun, domains);
    if (s.err) {
      restoreDNS(realRun, dns.value);
      return failWith(s.err);
    }
    search = s.value;
  }
  // STATE is truncated and written only after both steps succeeded, and the same sections are
  // echoed on stdout. The status reflects whether the file stream is still good after writing.
  std::ofstream out(state);
  writeSaved(out, "dns", dns.value);
  writeSaved(out, "search", search);
  writeSaved(std::cout, "dns", dns.value);
  writeSaved(std::cout, "search", search);
  return out ? 0 : 1;
}

// Restores in the reverse of dnsSet's order. A missing file or section gives an empty map through
// operator[], and the status is 0 whatever the restores do.
int dnsRestore(const std::string& state) {
  std::map<std::string, savedSettings> saved = readSaved(state);
  restoreSearch(realRun, saved["search"]);
  restoreDNS(realRun, saved["dns"]);
  return 0;
}

// All server texts are parsed before lockDNS runs, so one bad address gives status 3 without
// touching the lock.
int lock(const std::string& dir, const std::string& name, const std::string& iface,
         const std::vector<std::string>& serverTexts) {
  tunnels reg;
  reg.run = realRun;
  reg.dir = dir;
  std::vector<IPAddr> servers;
  for (const std::string& t : serverTexts) {
    std::optional<IPAddr> ip = parseIP(t);
    if (!ip) return 3;
    servers.push_back(*ip);
  }
  if (Error e = reg.lockDNS(name, iface, servers)) return failWith(e);
  return 0;
}

// Exits 0 once unlockDNS returns.
int unlock(const std::string& dir, const std::string& name) {
  tunnels reg;
  reg.run = realRun;
  reg.dir = dir;
  reg.unlockDNS(name);
  return 0;
}

// A minimal query for "lab." type A: header (id, RD flag, one question), name, type, class.
const unsigned char kQuery[] = {0x4f, 0x52, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x03, 'l',  'a',  'b',  0x00, 0x00, 0x01, 0x00, 0x01};

// SERVER must be dotted IPv4 (otherwise usage, status 3), and the query goes to port 53. A
// non-zero LOCALPORT binds that source port first; 0, which is also what a non-numeric argument
// becomes through atoi, lets the system choose.
int query(const std::string& server, int localPort) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  if (::inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) return usage();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failWith(Error(std::string("socket: ") + std::strerror(errno)));
  if (localPort != 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(localPort));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      return failWith(Error(std::string("bind: ") + std::strerror(errno)));
    }
  }
  // Connected, so an ICMP refusal comes back as ECONNREFUSED on the socket.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, kQuery, sizeof kQuery, 0) < 0) {
    std::cout << "refused (" << std::strerror(errno) << ")\n";
    return 1;
  }
  // poll also returns on a pending socket error, so an ICMP refusal falls through to recv, which
  // then fails and prints "refused" with its errno.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kQueryTimeoutMs) == 0) {
    std::cout << "timeout\n";
    return 2;
  }
  // 512 bytes is the classic UDP DNS message size; only the first two bytes are checked, so a
  // longer reply that gets cut short still counts.
  unsigned char reply[512];
  ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  if (n < 0) {
    std::cout << "refused (" << std::strerror(errno) << ")\n";
    return 1;
  }
  // The first two bytes are the message id; a reply shorter than two bytes, or one with another
  // id, prints "odd reply" and gives status 1.
  bool sameId = n >= 2 && reply[0] == kQuery[0] && reply[1] == kQuery[1];
  std::cout << (sameId ? "answered\n" : "odd reply\n");
  return sameId ? 0 : 1;
}

// The socket is non-blocking, so poll bounds the wait for the handshake instead of the system's
// connect timeout. SERVER must be dotted IPv4.
int connectTcp(const std::string& server, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) return usage();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failWith(Error(std::string("socket: ") + std::strerror(errno)));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // An immediate result skips the wait. Otherwise SO_ERROR holds the outcome of the finished
  // connect and is copied into errno, so the shared "refused" line names it, e.g. ECONNREFUSED for
  // a closed port.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kQueryTimeoutMs) == 0) {
      std::cout << "timeout\n";
      return 2;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    errno = err;
    rc = err == 0 ? 0 : -1;
  }
  ::close(fd);
  if (rc != 0) {
    std::cout << "refused (" << std::strerror(errno) << ")\n";
    return 1;
  }
  std::cout << "connected\n";
  return 0;
}

// Each operation needs its exact argument count (dns-set and lock a minimum); any other shape
// prints usage and gives status 3.
int dispatch(const std::vector<std::string>& a) {
  if (a.empty()) return usage();
  const std::string& op = a[0];
  std::vector<std::string> rest(a.begin() + 1, a.end());
  if (op == "route-up" && rest.size() == 2) return routeUp(rest[0], rest[1]);
  if (op == "route-down" && rest.size() == 1) return routeDown(rest[0]);
  if (op == "dns-set" && rest.size() >= 2) return dnsSet(rest[0], {rest.begin() + 1, rest.end()});
  if (op == "dns-restore" && rest.size() == 1) return dnsRestore(rest[0]);
  if (op == "lock" && rest.size() >= 4)
    return lock(rest[0], rest[1], rest[2], {rest.begin() + 3, rest.end()});
  if (op == "unlock" && rest.size() == 2) return unlock(rest[0], rest[1]);
  if (op == "query" && (rest.size() == 1 || rest.size() == 2)) {
    return query(rest[0], rest.size() == 2 ? std::atoi(rest[1].c_str()) : 0);
  }
  if (op == "connect" && rest.size() == 2) return connectTcp(rest[0], std::atoi(rest[1].c_str()));
  return usage();
}

}  // namespace
}  // namespace ordaline

int main(int argc, char** argv) {
  return ordaline::dispatch(std::vector<std::string>(argv + 1, argv + argc));
}
