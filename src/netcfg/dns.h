// DNS servers and search domains of every enabled network service, saved, replaced,
// rolled back and restored with the networksetup tool.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "daemon/runner.h"

namespace ordaline {

// Network service name to the list it had before ("Empty" when none).
using savedSettings = std::map<std::string, std::vector<std::string>>;

Result<savedSettings> setDNS(const runner& run, const std::vector<IPAddr>& servers);
Result<savedSettings> setSearch(const runner& run, const std::vector<std::string>& domains);
void restoreDNS(const runner& run, const savedSettings& saved);
void restoreSearch(const runner& run, const savedSettings& saved);

std::vector<std::string> parseServices(const std::string& output);
std::vector<std::string> parseDnsServers(const std::string& output);
std::vector<std::string> parseSearchDomains(const std::string& output);

}  // namespace ordaline
