// A small program that runs the sealed store with the real keychain operations, so a
// lab test can seal in one process and restore in another.
//   vault_lab_driver DIR store NAME   seals standard input as NAME's text
//   vault_lab_driver DIR boot         prints every restored tunnel: "== NAME", its text
//   vault_lab_driver DIR service      prints the keychain item's account
// Log lines go to standard error. Exit status 1 when storing warns.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "tunnel/registry.h"
#include "vault/keychain.h"

using namespace ordaline;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR store NAME | %s DIR boot\n", argv[0], argv[0]);
    return 2;
  }
  tunnels reg;
  reg.dir = argv[1];
  reg.logf = [](std::string_view line) { std::cerr << line << "\n"; };
  std::string op = argv[2];
  if (op == "store" && argc == 4) {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::string warning = reg.storeBoot(argv[3], text);
    if (!warning.empty()) {
      std::cerr << warning << "\n";
      return 1;
    }
    return 0;
  }
  if (op == "boot" && argc == 3) {
    for (const auto& [name, text] : reg.bootConfigs())
      std::cout << "== " << name << "\n" << text.view();
    return 0;
  }
  if (op == "service" && argc == 3) {
    std::cout << serviceIdentifier() << "\n";
    return 0;
  }
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
