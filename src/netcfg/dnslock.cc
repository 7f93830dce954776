// The DNS leak lock. Rules go into a pf anchor of the tunnel's own; the enable
// reference that "-E" takes is kept in a token file so that a later run of the daemon
// can release it after a crash.
#include "netcfg/dnslock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/text.h"
#include "daemon/patterns.h"
#include "tunnel/registry.h"

namespace ordaline {

namespace {

const char* const kAnchorPrefix = "com.apple/250.MORVANTISZivoruv.";
constexpr mode_t kPrivateFileMode = 0600;

std::string errnoText(const char* op, const std::string& path) {
  return strf("%s %s: %s", op, path.c_str(), std::strerror(errno));
}

Error writeAll(int fd, const std::string& path, const std::string& text) {
  // An existing file keeps its old mode through O_CREAT; set it explicitly.
  if (::fchmod(fd, kPrivateFileMode) != 0) return Error(errnoText("chmod", path));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errnoText("write", path));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes text to a new or truncated file that only its owner may read. A symbolic
// link at the path is refused rather than followed. A file that could not be written
// whole is removed, so no partial rules or token stay behind.
Error writePrivateFile(const std::string& path, const std::string& text) {
  int fd =
      ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return Error(errnoText("open", path));
  Error e = writeAll(fd, path, text);
  if (::close(fd) != 0 && !e) e = Error(errnoText("close", path));
  if (e) ::unlink(path.c_str());
  return e;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string pathIn(const std::string& dir, const std::string& file) {
  return (std::filesystem::path(dir) / file).string();
}

// Removes a file when the scope ends, whatever the outcome; failures are ignored.
class removeOnExit {
 public:
  explicit removeOnExit(std::string path) : path_(std::move(path)) {}
  ~removeOnExit() { ::unlink(path_.c_str()); }
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

std::string anchorName(const std::string& tunnelName) {
  return kAnchorPrefix + anchorSafe(tunnelName);
}

std::string pfRules(const std::string& iface, const std::vector<IPAddr>& servers) {
  std::string list;
  for (const IPAddr& a : servers) {
    if (!list.empty()) list += ' ';
    list += a.str();
  }
  // Every rule is "quick": the first match decides, so the passes come before the block.
  std::string rules = "pass out quick on lo0 all\n";
  rules +=
      strf("pass out quick proto udp from any port %d to any port 53 user root\n", kLookupPort);
  rules += strf("pass out quick on %s proto { udp tcp } from any to { %s } port { 53 853 }\n",
                iface.c_str(), list.c_str());
  rules += "block return out quick proto { udp tcp } from any to any port { 53 853 }\n";
  return rules;
}

Error tunnels::lockDNS(const std::string& name, const std::string& iface,
                       const std::vector<IPAddr>& servers) {
  // 1. The rules, in a file pfctl reads; it never outlives this call.
  std::string rulesPath = pathIn(dir, name + ".pf");
  if (Error e = writePrivateFile(rulesPath, pfRules(iface, servers))) return e;
  removeOnExit cleanup(rulesPath);

  // 2. Replace the anchor's rules.
  RunResult load = run("pfctl", {"-a", anchorName(name), "-f", rulesPath});
  if (load.err) return Error(strf("pf: %s", lastLine(load.output).c_str()));

  // 3. Take an enable reference; keep its token for the release. pf may already be
  // enabled by another holder, so the outcome itself is not examined.
  RunResult enable = run("pfctl", {"-E"});
  if (std::optional<std::string> token = findToken(enable.output)) {
    writePrivateFile(pathIn(dir, name + ".pftoken"), *token);
  }
  return {};
}

void tunnels::unlockDNS(const std::string& name) {
  run("pfctl", {"-a", anchorName(name), "-F", "all"});
  std::string tokenPath = pathIn(dir, name + ".pftoken");
  std::optional<std::string> content = readFile(tokenPath);
  if (!content) return;
  std::string token(trimSpace(*content));
  if (!token.empty()) run("pfctl", {"-X", token});
  ::unlink(tokenPath.c_str());
}

}  // namespace ordaline
