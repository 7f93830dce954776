#include "netcfg/dns.h"

#include "base/text.h"
#include "daemon/patterns.h"

namespace ordaline {

namespace {

const char* const kTool = "networksetup";
// The tool's word for "no setting"; written back, it clears the setting.
const char* const kEmpty = "Empty";

// One of the two per-service settings: how it is read, parsed and written.
struct setting {
  const char* getFlag;
  const char* setFlag;
  std::vector<std::string> (*parse)(const std::string& output);
};

const setting kServers{"-getdnsservers", "-setdnsservers", parseDnsServers};
const setting kDomains{"-getsearchdomains", "-setsearchdomains", parseSearchDomains};

RunResult writeSetting(const runner& run, const setting& s, const std::string& service,
                       const std::vector<std::string>& values) {
  std::vector<std::string> args{s.setFlag, service};
  args.insert(args.end(), values.begin(), values.end());
  return run(kTool, args);
}

void restoreSetting(const runner& run, const setting& s, const savedSettings& saved) {
  for (const auto& [service, values] : saved) writeSetting(run, s, service, values);
}

// Saves and replaces the setting of every enabled service in listed order. When a
// write fails, every service saved so far (the failing one too) gets its old value back.
Result<savedSettings> replaceSetting(const runner& run, const setting& s,
                                     const std::vector<std::string>& values) {
  RunResult listing = run(kTool, {"-listallnetworkservices"});
  if (listing.err) return Result<savedSettings>::fail(listing.err);
  savedSettings saved;
  for (const std::string& service : parseServices(listing.output)) {
    RunResult current = run(kTool, {s.getFlag, service});
    if (current.err) continue;  // unreadable: leave this service as it is
    saved[service] = s.parse(current.output);
    RunResult written = writeSetting(run, s, service, values);
    if (written.err) {
      restoreSetting(run, s, saved);
      return Result<savedSettings>::fail(written.err);
    }
  }
  return {saved, {}};
}

// The trimmed lines of a query's output when every one passes accept; otherwise "Empty".
std::vector<std::string> parseList(const std::string& output, bool (*accept)(std::string_view)) {
  std::vector<std::string> items;
  for (std::string_view raw : split(trimSpace(output), "\n")) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || !accept(line)) return {kEmpty};
    items.emplace_back(line);
  }
  if (items.empty()) return {kEmpty};
  return items;
}

bool isServerAddress(std::string_view line) {
  std::optional<IPAddr> a = IPAddr::parse(line);
  return a && a->zone().empty();
}

bool isSearchDomain(std::string_view line) {
  return isHostName(line);
}

}  // namespace

std::vector<std::string> parseServices(const std::string& output) {
  std::vector<std::string> services;
  std::vector<std::string_view> lines = split(trimSpace(output), "\n");
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = trimSpace(lines[i]);
    // Line 0 is the tool's note that an asterisk marks a disabled service.
    if (i == 0 && line.find("asterisk") != std::string_view::npos) continue;
    if (line.empty() || line.front() == '*') continue;
    services.emplace_back(line);
  }
  return services;
}

std::vector<std::string> parseDnsServers(const std::string& output) {
  return parseList(output, isServerAddress);
}

std::vector<std::string> parseSearchDomains(const std::string& output) {
  return parseList(output, isSearchDomain);
}

Result<savedSettings> setDNS(const runner& run, const std::vector<IPAddr>& servers) {
  std::vector<std::string> texts;
  for (const IPAddr& a : servers) texts.push_back(a.str());
  return replaceSetting(run, kServers, texts);
}

Result<savedSettings> setSearch(const runner& run, const std::vector<std::string>& domains) {
  return replaceSetting(run, kDomains, domains);
}

void restoreDNS(const runner& run, const savedSettings& saved) {
  restoreSetting(run, kServers, saved);
}

void restoreSearch(const runner& run, const savedSettings& saved) {
  restoreSetting(run, kDomains, saved);
}

}  // namespace ordaline
