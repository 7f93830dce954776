// The sealing key: taken from the keychain when valid, otherwise made, added and read
// back, through fake keychain operations.
#include <gtest/gtest.h>

#include "base/codec.h"
#include "fake_keychain.h"
#include "vault/keychain.h"

namespace ordaline {
namespace {

const std::string kStoredKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

std::string encoded(const SecretBytes& key) {
  return std::string(base64Encode(key.data(), key.size()).view());
}

TEST(VaultKeyTest, UsesAValidStoredKeyAndAddsNothing) {
  fakeKeychain kc;
  kc.item = kStoredKey;
  auto key = vaultKey();
  ASSERT_FALSE(key.err) << key.err.message();
  ASSERT_EQ(key.value.size(), 32u);
  for (size_t i = 0; i < 32; i++) EXPECT_EQ(key.value[i], i);
  EXPECT_TRUE(kc.added.empty());
}

// Every way the keychain can hold no usable key leads to a new key that is added and,
// once read back, used.
TEST(VaultKeyTest, MakesAndStoresANewKeyWhenNoneIsUsable) {
  struct noKey {
    const char* what;
    std::optional<std::string> item;
    Error findErr;
  } cases[] = {
      {"no item", std::nullopt, Error()},
      {"empty password", "", Error()},
      {"not base64", "not base64 at all!!", Error()},
      {"base64 without padding", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", Error()},
      {"16 bytes", "AAECAwQFBgcICQoLDA0ODw==", Error()},
      {"33 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeKeychain kc;
    kc.item = c.item;
    kc.addReplaces = true;  // let the new key land, to see it used
    auto key = vaultKey();
    ASSERT_FALSE(key.err) << key.err.message();
    ASSERT_EQ(key.value.size(), 32u);
    ASSERT_EQ(kc.added.size(), 1u);
    EXPECT_EQ(kc.added[0].size(), 44u);
    EXPECT_EQ(kc.added[0], encoded(key.value));
    EXPECT_EQ(kc.item, kc.added[0]);
  }
}

TEST(VaultKeyTest, AFailingLookupMakesANewKeyThatMustReadBack) {
  {
    fakeKeychain kc;  // the tool fails once, then works
    kc.findErr = Error("security: cannot start");
    kc.failingFinds = 1;
    auto key = vaultKey();
    ASSERT_FALSE(key.err) << key.err.message();
    ASSERT_EQ(kc.added.size(), 1u);
    EXPECT_EQ(kc.added[0], encoded(key.value));
  }
  {
    fakeKeychain kc;  // the tool keeps failing: the added key cannot be trusted
    kc.findErr = Error("security: cannot start");
    auto key = vaultKey();
    ASSERT_TRUE(key.err);
    EXPECT_EQ(key.err.message(), "System keychain: key not stored");
    EXPECT_EQ(kc.added.size(), 1u);
  }
}

TEST(VaultKeyTest, FailuresOfTheAddAndTheReadBack) {
  struct failure {
    const char* what;
    std::optional<std::string> item;
    Error addErr;
    std::optional<std::string> readBack;
    std::string message;
  } cases[] = {
      {"add fails", std::nullopt, Error("security -i: exit status 1"), std::nullopt,
       "security -i: exit status 1"},
      {"an invalid item is not replaced", "garbage", Error(), std::nullopt,
       "security: error: the item already exists"},
      {"another key was stored meanwhile", std::nullopt, Error(), kStoredKey,
       "System keychain: key not stored"},
      {"the read-back is empty", std::nullopt, Error(), "", "System keychain: key not stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeKeychain kc;
    kc.item = c.item;
    kc.addErr = c.addErr;
    kc.readBack = c.readBack;
    auto key = vaultKey();
    ASSERT_TRUE(key.err);
    EXPECT_EQ(key.err.message(), c.message);
    EXPECT_TRUE(key.value.empty());
  }
}

TEST(VaultKeyTest, TheKeyIsMadeOnceAndReadEveryTime) {
  fakeKeychain kc;
  auto first = vaultKey();
  auto second = vaultKey();
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(kc.added.size(), 1u);
  EXPECT_EQ(kc.finds, 3);  // lookup and read-back, then one lookup: nothing is cached
}

TEST(VaultKeyTest, NewKeysAreRandom) {
  fakeKeychain a;
  auto one = vaultKey();
  a.item.reset();
  auto two = vaultKey();
  ASSERT_FALSE(one.err);
  ASSERT_FALSE(two.err);
  EXPECT_NE(one.value, two.value);
}

}  // namespace
}  // namespace ordaline
