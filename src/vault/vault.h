// The sealed store: for every running tunnel an AES-256-GCM sealed copy of the text that
// brought it up, in the registry's tunnels directory, so the tunnel comes back when the
// daemon starts again. The registry's side of the store (storeBoot, forgetBoot,
// bootConfigs, sealedPath, confPath) is declared with `tunnels` in tunnel/registry.h and
// lives in vault/store.cc; these are the free functions it is built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vault/keychain.h"
#include "vault/seal.h"

namespace ordaline {

// Overwrites a regular file with zeros, flushes it to stable storage and removes it.
// Every failure is ignored; the path is removed in any case.
void wipeRemove(const std::string& path);

// text without suffix, when text is longer than suffix and ends with it.
std::optional<std::string_view> cutSuffix(std::string_view text, std::string_view suffix);

}  // namespace ordaline
