// Sealed file format: round trips, refusals, and a published AES-256-GCM vector.
#include "vault/seal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/codec.h"

namespace ordaline {
namespace {

// A key of size bytes, each equal to fill; the default of 32 bytes is an AES-256 key.
SecretBytes keyOf(unsigned char fill, size_t size = 32) {
  return SecretBytes(size, fill);
}

// Copies the characters byte for byte, including any NUL.
sealedBytes bytesOf(std::string_view text) {
  return sealedBytes(text.begin(), text.end());
}

// Bad hex records a test failure and returns an empty buffer, so the calling test goes on and
// fails on its own checks.
sealedBytes fromHex(std::string_view hex) {
  auto bytes = hexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes ? sealedBytes(bytes->begin(), bytes->end()) : sealedBytes{};
}

// Records a failure when sealing fails but still returns the value, which is then empty or
// partial.
sealedBytes mustSeal(const SecretBytes& key, std::string_view name, std::string_view text) {
  auto sealed = sealText(key, name, text);
  EXPECT_FALSE(sealed.err) << sealed.err.message();
  return sealed.value;
}

TEST(SealTest, RoundTripsKeepLengthMagicAndText) {
  // The explicit length 5 keeps the embedded NUL, which the const char* constructor would stop at;
  // 0xff checks bytes above 127.
  std::string binary("a\0b\xff\n", 5);
  // A text longer than 65535 bytes.
  std::string large(70000, 'x');
  struct roundTrip {
    std::string name;
    std::string text;
  } cases[] = {
      {"wg0", ""},
      {"a", "[Interface]\nPrivateKey = x\n"},
      {"_=+.-Zz09", binary},
      {"big", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretBytes key = keyOf(7);
    sealedBytes sealed = mustSeal(key, c.name, c.text);
    // The overhead is 32 bytes: 4 of magic, a 12-byte nonce at offsets 4 to 15, and a 16-byte tag
    // at the end. For the 28-character text the file is 60 bytes.
    ASSERT_EQ(sealed.size(), c.text.size() + 32);
    // Every sealed file starts with the magic "ORD1".
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "ORD1");
    auto opened = openText(key, c.name, sealed);
    ASSERT_FALSE(opened.err) << opened.err.message();
    EXPECT_EQ(opened.value.view(), c.text);
  }
}

TEST(SealTest, EveryNonceIsFreshAndTheTextNeverShows) {
  SecretBytes key = keyOf(1);
  std::string text = "PrivateKey = secret-secret-secret";
  sealedBytes first = mustSeal(key, "wg0", text);
  sealedBytes second = mustSeal(key, "wg0", text);
  // Bytes 4 to 15 are the nonce. Two seals of the same text under the same key and name must
  // differ there.
  EXPECT_NE(sealedBytes(first.begin() + 4, first.begin() + 16),
            sealedBytes(second.begin() + 4, second.begin() + 16));
  // The plain text must not appear anywhere in the sealed bytes.
  EXPECT_EQ(std::string(first.begin(), first.end()).find("secret"), std::string::npos);
}

// AES-256 test case with a 96-bit nonce and additional data from the published GCM test cases;
// the additional data stands where the tunnel name goes.
TEST(SealTest, OpensThePublishedVector) {
  // 32 bytes of key, so the AES-256 variant is chosen.
  auto key = hexDecode("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  ASSERT_TRUE(key);
  // Passed below as the tunnel name, which openText authenticates as additional data.
  sealedBytes aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  sealedBytes data = bytesOf("ORD1");
  // Appended after "ORD1" in file order: a 12-byte nonce (24 hex digits), the ciphertext, then a
  // 16-byte tag (32 hex digits).
  for (auto part : {"cafebabefacedbaddecaf888",
                    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
                    "76fc6ece0f4e1768cddf8853bb2d551b"}) {
    sealedBytes bytes = fromHex(part);
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  // The name is handed over as the raw bytes of the additional data, including non-printing ones,
  // so it is authenticated byte for byte.
  auto opened =
      openText(*key, std::string_view(reinterpret_cast<const char*>(aad.data()), aad.size()), data);
  ASSERT_FALSE(opened.err) << opened.err.message();
  sealedBytes plain = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  EXPECT_EQ(opened.value.view(),
            std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

// Each case starts from the same good file sealed for "wg0" and checks the error message and that
// no text comes out.
TEST(SealTest, RefusesWhatDoesNotOpenUnderThisKeyAndName) {
  const SecretBytes key = keyOf(3);
  const sealedBytes good = mustSeal(key, "wg0", "[Interface]\n");
  // Builds a transformer that toggles the lowest bit of the byte at index at.
  auto flip = [](size_t at) {
    return [at](sealedBytes d) {
      d[at] ^= 0x01;
      return d;
    };
  };
  auto keep = [](sealedBytes d) { return d; };
  // Ignores the good file and returns the given text as bytes.
  auto literal = [](std::string text) { return [text](sealedBytes) { return bytesOf(text); }; };
  // "ORD1" followed by extra filler bytes, for a total of 4 + extra bytes.
  auto magicPlus = [](size_t extra) {
    return [extra](sealedBytes) {
      sealedBytes d = bytesOf("ORD1");
      d.resize(4 + extra, 0x5a);
      return d;
    };
  };
  struct refusal {
    const char* what;
    std::function<sealedBytes(sealedBytes)> data;
    std::string name;
    SecretBytes key;
    std::string message;
  } cases[] = {
      {"copied to another tunnel's name", keep, "wg1", key, "sealed tunnel does not open"},
      {"name differs only in case", keep, "WG0", key, "sealed tunnel does not open"},
      {"wrong key", keep, "wg0", keyOf(4), "sealed tunnel does not open"},
      {"altered nonce", flip(4), "wg0", key, "sealed tunnel does not open"},
      {"altered ciphertext", flip(16), "wg0", key, "sealed tunnel does not open"},
      {"altered tag", flip(good.size() - 1), "wg0", key, "sealed tunnel does not open"},
      {"cut by one byte",
       [](sealedBytes d) {
         d.pop_back();
         return d;
       },
       "wg0", key, "sealed tunnel does not open"},
      {"one byte too many",
       [](sealedBytes d) {
         d.push_back(0);
         return d;
       },
       "wg0", key, "sealed tunnel does not open"},
      {"altered magic", flip(0), "wg0", key, "not a sealed tunnel"},
      {"empty", literal(""), "wg0", key, "not a sealed tunnel"},
      {"magic cut short", literal("ORD"), "wg0", key, "not a sealed tunnel"},
      {"another magic", literal("ORD2xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), "wg0", key,
       "not a sealed tunnel"},
      {"magic alone", magicPlus(0), "wg0", key, "sealed tunnel too short"},
      {"15 bytes with the magic", magicPlus(11), "wg0", key, "sealed tunnel too short"},
      {"16 bytes with the magic", magicPlus(12), "wg0", key, "sealed tunnel does not open"},
      {"31 bytes with the magic", magicPlus(27), "wg0", key, "sealed tunnel does not open"},
      {"key of 31 bytes", keep, "wg0", keyOf(3, 31), "invalid AES key size: 31 bytes"},
      {"empty key", keep, "wg0", SecretBytes{}, "invalid AES key size: 0 bytes"},
      {"bad key checked after the magic", literal("nope"), "wg0", keyOf(3, 5),
       "not a sealed tunnel"},
  };
  // Length rules: under 16 bytes, magic plus nonce, is "too short", so 15 bytes is too short and
  // 16 or 31 bytes fail authentication instead. The magic is checked before the key size, so the
  // last case with a 5-byte key still reports the magic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // c.data takes good by value, so each case alters its own copy.
    auto opened = openText(c.key, c.name, c.data(good));
    ASSERT_TRUE(opened.err);
    EXPECT_EQ(opened.err.message(), c.message);
    // A failed open returns an empty value as well as the error.
    EXPECT_TRUE(opened.value.empty());
  }
}

// Key sizes 16, 24 and 32 bytes select AES-128, AES-192 and AES-256. Any other size fails sealing
// with a message giving the size in bytes.
TEST(SealTest, KeySizeDecidesTheCipher) {
  for (size_t size : {16u, 24u, 32u}) {
    SecretBytes key = keyOf(9, size);
    auto opened = openText(key, "n", mustSeal(key, "n", "text"));
    EXPECT_EQ(opened.value.view(), "text") << size;
  }
  for (size_t size : {0u, 15u, 33u, 64u}) {
    auto sealed = sealText(keyOf(9, size), "n", "text");
    ASSERT_TRUE(sealed.err) << size;
    EXPECT_EQ(sealed.err.message(), "invalid AES key size: " + std::to_string(size) + " bytes");
  }
}

}  // namespace
}  // namespace ordaline
