// Runs one out-of-tunnel lookup with the daemon's own DNS client, for the lab:
//   resolve_outside_driver HOST IFACE RESOLVER...
// Prints the addresses found, one per line; exit status 1 when none was found.
#include <iostream>

#include "upkeep/upkeep.h"

int main(int argc, char** argv) {
  using namespace ordaline;
  if (argc < 4) {
    std::cerr << "usage: resolve_outside_driver HOST IFACE RESOLVER...\n";
    return 2;
  }
  std::vector<IPAddr> resolvers;
  for (int i = 3; i < argc; i++) {
    auto addr = IPAddr::parse(argv[i]);
    if (!addr) {
      std::cerr << "not an address: " << argv[i] << "\n";
      return 2;
    }
    resolvers.push_back(*addr);
  }
  std::vector<IPAddr> found = resolveOutside(argv[1], argv[2], resolvers);
  for (const auto& a : found) std::cout << a.str() << "\n";
  return found.empty() ? 1 : 0;
}
