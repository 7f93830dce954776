// The sealing key: made once on first need, kept only in the keychain, read from it
// every time it is needed.
#include "base/codec.h"
#include "vault/keychain.h"
#include "vault/seal.h"

namespace ordaline {

Result<SecretBytes> vaultKey() {
  using result = Result<SecretBytes>;
  // 1. A stored key that decodes to exactly 32 bytes is the key.
  if (auto stored = keychainFind(); !stored.err && !stored.value.empty()) {
    auto key = base64Decode(stored.value.view());
    if (key && key->size() == kVaultKeyBytes) return {std::move(*key), Error()};
  }

  // 2. Otherwise a new one. An existing item that holds no valid key is not replaced:
  // the add fails on it, and only a key that reads back exactly is used.
  SecretBytes key(kVaultKeyBytes);
  if (Error err = randomBytes(key.data(), key.size())) return result::fail(err);
  SecretString encoded = base64Encode(key.data(), key.size());

  // 3. Store it.
  if (Error err = keychainAdd(encoded)) return result::fail(err);

  // 4. Read it back: a concurrent first start may have stored its own key instead.
  auto stored = keychainFind();
  if (stored.err || stored.value != encoded) return result::fail("System keychain: key not stored");
  return {std::move(key), Error()};
}

}  // namespace ordaline
