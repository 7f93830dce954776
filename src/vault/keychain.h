// The sealing key and the one keychain item that holds it. The item is a generic
// password in the System keychain; the key travels to the keychain tool only on its
// standard input, never in an argument list, and is never cached.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace ordaline {

constexpr size_t kVaultKeyBytes = 32;  // AES-256
constexpr std::string_view kKeychainService = "MORVANTIS Zivoruv tunnels";
constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";

// The item's account: the daemon's service identifier, a build setting fixed for the
// product (a changed value orphans the stored key).
const std::string& serviceIdentifier();

// The two operations through which the key reaches the keychain. They live as long as
// the program and start as the command-line forms below; tests replace them.
// keychainFind: the stored password text, trimmed, or the error of the look-up.
// keychainAdd: stores a password text; an existing item makes it fail.
using keychainFindFunc = std::function<Result<SecretString>()>;
using keychainAddFunc = std::function<Error(const SecretString& password)>;
extern keychainFindFunc keychainFind;
extern keychainAddFunc keychainAdd;

// The sealing key: the stored one when the keychain holds valid base64 of 32 bytes;
// otherwise a new random key, added and read back. Fails with the add's error, the
// random source's error, or "System keychain: key not stored".
Result<SecretBytes> vaultKey();

// The keychain tool: "/usr/bin/security" where the system has it, otherwise the
// counterpart in the host-tools directory. It is started directly, not through the
// runner, and inherits the daemon's environment.
std::string securityToolPath();

// The command-line forms, running the tool at `tool`.
Result<SecretString> keychainFindWith(const std::string& tool);
Error keychainAddWith(const std::string& tool, const SecretString& password);

}  // namespace ordaline
