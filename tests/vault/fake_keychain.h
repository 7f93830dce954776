// An in-memory keychain item behind the two keychain operations, installed for the
// life of the object. By default it behaves as the System keychain does: an add of an
// item that exists fails and leaves it as it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vault/keychain.h"

namespace ordaline {

class fakeKeychain {
 public:
  std::optional<std::string> item;      // the stored password text
  Error findErr;                        // finds fail with this, when set,
  int failingFinds = -1;                // ... this many of them first, or every one (-1)
  Error addErr;                         // every add fails with this, when set
  bool addReplaces = false;             // an add overwrites an existing item
  std::optional<std::string> readBack;  // what finds return after an add, when set
  std::vector<std::string> added;       // every password an add was given
  int finds = 0;

  fakeKeychain() : oldFind_(keychainFind), oldAdd_(keychainAdd) {
    keychainFind = [this]() -> Result<SecretString> {
      finds++;
      if (findErr && (failingFinds < 0 || finds <= failingFinds))
        return Result<SecretString>::fail(findErr);
      if (!added.empty() && readBack) return {SecretString(*readBack), Error()};
      if (!item)
        return Result<SecretString>::fail("security: the specified item could not be found");
      return {SecretString(*item), Error()};
    };
    keychainAdd = [this](const SecretString& password) -> Error {
      added.emplace_back(password.view());
      if (addErr) return addErr;
      if (item && !addReplaces) return Error("security: error: the item already exists");
      item = std::string(password.view());
      return Error();
    };
  }
  ~fakeKeychain() {
    keychainFind = oldFind_;
    keychainAdd = oldAdd_;
  }
  fakeKeychain(const fakeKeychain&) = delete;
  fakeKeychain& operator=(const fakeKeychain&) = delete;

 private:
  keychainFindFunc oldFind_;
  keychainAddFunc oldAdd_;
};

}  // namespace ordaline
