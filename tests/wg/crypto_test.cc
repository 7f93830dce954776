// Known answers for the primitives. The expected values come from sources independent
// of the libraries under test: the published BLAKE2s, X25519 (RFC 7748 section 6.1) and
// XChaCha20-Poly1305 vectors, and Python's hashlib / the OpenSSL-backed `cryptography`
// package for the keyed, HMAC, KDF and nonce-layout cases.
#include "wg/crypto.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "wg_test_util.h"

namespace ordaline::wg {
namespace {

using crypto::Bytes;
using testing::hex;
using testing::keyFromHex;
using testing::unhex;

// Views the string's characters as bytes without copying, so the result is valid only while s
// lives.
Bytes text(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const std::string kFox = "The quick brown fox jumps over the lazy dog";

// Byte values first, first+1, and so on, wrapping past 255; sequence(0, 32) gives 00 to 1f.
std::vector<uint8_t> sequence(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
  return v;
}

TEST(Blake2s, HashOfKnownInputs) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
  };
  for (const auto& c : cases) {
    uint8_t out[kHashSize];
    // hash takes a list of parts; here a single part holds the whole input, the empty string
    // included.
    crypto::hash(out, {text(c.input)});
    EXPECT_EQ(hex(out, sizeof out), c.digest) << '"' << c.input << '"';
  }
}

TEST(Blake2s, HashOfPartsEqualsHashOfConcatenation) {
  uint8_t whole[kHashSize], parts[kHashSize];
  crypto::hash(whole, {text(kFox)});
  // The split at 10 falls inside a word and an empty part sits between the halves; neither may
  // change the digest.
  crypto::hash(parts, {text(kFox.substr(0, 10)), Bytes(), text(kFox.substr(10))});
  EXPECT_EQ(hex(whole, kHashSize), hex(parts, kHashSize));
}

TEST(Blake2s, KeyedMacIs16ByteDigestNotTruncation) {
  // A 16-byte keyed digest differs from the first half of a 32-byte one, since the
  // output length is part of BLAKE2s's parameters.
  struct Case {
    std::vector<uint8_t> key;
    const char* mac;
  };
  const Case cases[] = {
      {sequence(0, 32), "4e2219ec6d234a478e4ace91429bbce4"},  // a mac1 key's size
      {sequence(0, 16), "a745047ad25246370219b942e684dd6a"},  // a cookie's size (mac2)
  };
  for (const auto& c : cases) {
    uint8_t out[kMacSize];
    crypto::mac(out, c.key, {text(kFox)});
    EXPECT_EQ(hex(out, sizeof out), c.mac) << "key of " << c.key.size() << " bytes";
  }
}

TEST(Blake2s, HmacKnownAnswer) {
  uint8_t out[kHashSize];
  // The same 32-byte key of 00 to 1f used for the keyed MAC, now as the HMAC key over the fox
  // text.
  crypto::hmac(out, sequence(0, 32), {text(kFox)});
  EXPECT_EQ(hex(out, sizeof out),
            "f4660dee21c6a48e2a3d695ceedc26693e37b64b5ac5227476578517ee87fe6d");
}

TEST(Kdf, ChainsHmacOutputs) {
  // Key bytes 00 to 1f, as in the HMAC test, so the three outputs can be checked against an HMAC
  // chain over the same key and input.
  Key key(sequence(0, 32).data());
  Key t1, t2, t3;
  crypto::kdf3(t1, t2, t3, key, text(kFox));
  EXPECT_EQ(hex(t1), "c471865b3d2b771612913b81650c7c69ca16c5ac72ae83aaf2e47dc5337e67fc");
  EXPECT_EQ(hex(t2), "2411eee3c28d42aa1059e1d4a1d9622de9d3af8ecc67a0a2f7775a4af463a1df");
  EXPECT_EQ(hex(t3), "c909be26cedc47c1b8e0dad92bfb74fde4fc061980c7d398142c5e0a3c48f4e1");

  // KDF1 and KDF2 are prefixes of KDF3, and the output may overwrite the key in place
  // (C = KDF1(C, x) is how the handshake uses it).
  Key u1, u2;
  crypto::kdf2(u1, u2, key, text(kFox));
  EXPECT_TRUE(u1.equals(t1));
  EXPECT_TRUE(u2.equals(t2));
  Key inPlace = key;
  // Output and key are the same object here, so kdf1 must finish reading the key before writing
  // its output.
  crypto::kdf1(inPlace, inPlace, text(kFox));
  EXPECT_TRUE(inPlace.equals(t1));
}

TEST(Kdf, EmptyInput) {
  Key key(sequence(0, 32).data());
  Key t1;
  // An empty input must still give a defined, fixed output.
  crypto::kdf1(t1, key, Bytes());
  EXPECT_EQ(hex(t1), "7a38c34bf2b8738d7374ca77c44ecb309a11d2b2528304fa86052c365e722624");
}

TEST(X25519, Rfc7748Vector) {
  const Key alice = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const PublicKey alicePub = crypto::publicKeyOf(alice);
  const PublicKey bobPub = crypto::publicKeyOf(bob);
  EXPECT_EQ(hex(alicePub.data(), 32),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bobPub.data(), 32),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key ab, ba;
  // dh returns false on refusal; ASSERT stops the test there so the comparison below never runs on
  // a refused key.
  ASSERT_TRUE(crypto::dh(ab, alice, bobPub));
  ASSERT_TRUE(crypto::dh(ba, bob, alicePub));
  EXPECT_EQ(hex(ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side's private key with the other's public key must give the same shared secret.
  EXPECT_TRUE(ab.equals(ba));
}

TEST(X25519, LowOrderPointsGiveNoKey) {
  // Points of small order make the shared secret all zeros; a peer sending one must
  // not get a key agreed.
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  const Key priv = crypto::generatePrivateKey();
  for (const char* point : lowOrder) {
    Key out;
    // Pre-filled with a nonzero byte so the check below shows that a refused dh zeroed its output
    // rather than leaving it untouched.
    out.data()[0] = 0xff;
    EXPECT_FALSE(crypto::dh(out, priv, testing::arrayFromHex<32>(point))) << point;
    EXPECT_TRUE(out.isZero()) << point;
  }
}

TEST(X25519, GeneratedKeysAreClampedAndDistinct) {
  const Key a = crypto::generatePrivateKey();
  const Key b = crypto::generatePrivateKey();
  // Two fresh random keys are equal only with negligible chance.
  EXPECT_FALSE(a.equals(b));
  // X25519 clamping clears the low three bits of byte 0 and, in byte 31, clears the top bit and
  // sets the one below it, so byte 31 masked with 0xc0 is exactly 0x40.
  EXPECT_EQ(a.data()[0] & 7, 0);
  EXPECT_EQ(a.data()[31] & 0xc0, 0x40);
}

// ChaCha20-Poly1305 with the protocol's nonce: 4 zero bytes, then the counter as
// 64-bit little-endian. Key, AAD and plain text of RFC 7539 section 2.8.2.
const char* kLadies =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

TEST(Aead, SealsWithLittleEndianCounterNonce) {
  const Key key(sequence(0x80, 32).data());
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain = kLadies;
  // Room for the plain text plus the tag that sealing appends.
  std::vector<uint8_t> sealed(plain.size() + kAeadTagSize);
  // The counter 0x0102030405060708 goes little-endian after four zero bytes, so the nonce is 00 00
  // 00 00 08 07 06 05 04 03 02 01; a big-endian layout would give other output.
  crypto::aeadSeal(sealed.data(), key, 0x0102030405060708, text(plain), ad);
  EXPECT_EQ(hex(sealed.data(), sealed.size()),
            "b8d08ad235a97bbc4dd551cc6b1911b3961e31851245f58e7f581dbe0627e811f7465bd39dd94d55"
            "46bf48ac1a2dd43cbda6f795d215ec93abb888192adfa41a10ee4bb956f2bbbe7294b33f513dbeeb"
            "a962d9c2f8cc18c88a9171bebc9ffb116a4383f49408e055ad9ca5fa75dccb65b94fd963bce6a7bf"
            "ba85f5b845fd1ee7f5f1");

  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(crypto::aeadOpen(opened.data(), key, 0x0102030405060708, sealed, ad));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
}

TEST(Aead, EmptyPlainTextIsJustTheTag) {
  const Key key(sequence(0x80, 32).data());
  uint8_t tag[kAeadTagSize];
  // With no plain text, sealing writes only the kAeadTagSize bytes of the tag.
  crypto::aeadSeal(tag, key, 0, Bytes(), Bytes());
  EXPECT_EQ(hex(tag, sizeof tag), "3ae5d3f2a376d317eaea5aef0215ba54");
}

TEST(Aead, RefusesAnyChange) {
  const Key key(sequence(0x80, 32).data());
  const std::string plain = kLadies;
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> sealed(plain.size() + kAeadTagSize);
  crypto::aeadSeal(sealed.data(), key, 7, text(plain), ad);
  std::vector<uint8_t> out(plain.size());

  struct Case {
    const char* what;
    uint64_t counter;
    size_t flipByte;
    bool flipAd;
  };
  // SIZE_MAX means no byte is flipped; index 3 lands in the cipher text, and plain.size() + 5
  // lands inside the tag that follows it.
  const Case cases[] = {
      {"wrong counter", 8, SIZE_MAX, false},
      {"cipher text bit", 7, 3, false},
      {"tag bit", 7, plain.size() + 5, false},
      {"additional data bit", 7, SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    auto s = sealed;
    auto a = ad;
    if (c.flipByte != SIZE_MAX) s[c.flipByte] ^= 1;
    if (c.flipAd) a[0] ^= 1;
    EXPECT_FALSE(crypto::aeadOpen(out.data(), key, c.counter, s, a)) << c.what;
  }
  // A sealed input one byte shorter than a tag must be refused, not read past.
  EXPECT_FALSE(crypto::aeadOpen(out.data(), key, 7, Bytes(sealed.data(), kAeadTagSize - 1), ad))
      << "shorter than a tag";
}

TEST(Aead, WorksInPlace) {
  const Key key = crypto::generatePrivateKey();
  std::vector<uint8_t> buf(64 + kAeadTagSize);
  for (size_t i = 0; i < 64; i++) buf[i] = uint8_t(i);
  // Input and output share buf: sealing reads 64 bytes and writes 64 plus the tag; opening then
  // reads the whole buffer and writes the 64 plain bytes back over it.
  crypto::aeadSeal(buf.data(), key, 42, Bytes(buf.data(), 64), Bytes());
  ASSERT_TRUE(crypto::aeadOpen(buf.data(), key, 42, buf, Bytes()));
  for (size_t i = 0; i < 64; i++) ASSERT_EQ(buf[i], i);
}

TEST(XAead, DraftXChaChaVector) {
  // draft-irtf-cfrg-xchacha, AEAD_XChaCha20_Poly1305 example.
  const Key key(sequence(0x80, 32).data());
  // A 24-byte extended nonce of bytes 40 to 57.
  const auto nonce = sequence(0x40, 24);
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain = kLadies;
  std::vector<uint8_t> sealed(plain.size() + kAeadTagSize);
  crypto::xaeadSeal(sealed.data(), key, nonce.data(), text(plain), ad);
  EXPECT_EQ(hex(sealed.data(), sealed.size()),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa644"
            "0bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e"
            "3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(crypto::xaeadOpen(opened.data(), key, nonce.data(), sealed, ad));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  // Flipping one bit of the first cipher-text byte must make opening fail.
  sealed[0] ^= 0x80;
  EXPECT_FALSE(crypto::xaeadOpen(opened.data(), key, nonce.data(), sealed, ad));
}

TEST(Tai64n, LayoutAndOrder) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1700000000) + nanoseconds(123456789)};
  const Tai64n stamp = crypto::tai64n(t);
  // 2^62 + 10 + 1700000000 = 0x400000006553f10a, then 123456789 = 0x075bcd15.
  EXPECT_EQ(hex(stamp.data(), stamp.size()), "400000006553f10a075bcd15");
  // Byte order equals time order: one nanosecond later compares greater.
  EXPECT_LT(crypto::tai64n(t), crypto::tai64n(t + nanoseconds(1)));
  // The left stamp holds nanoseconds 999999999 and the right one 123456789 of the next second, so
  // the seconds field must decide the order.
  EXPECT_LT(crypto::tai64n(t + nanoseconds(999999999 - 123456789)), crypto::tai64n(t + seconds(1)));
}

TEST(KeyType, EqualityAndZero) {
  Key a;
  // A default-built key is all zeros, and clear() below returns it to that state.
  EXPECT_TRUE(a.isZero());
  Key b = crypto::generatePrivateKey();
  EXPECT_FALSE(b.isZero());
  a = b;
  EXPECT_TRUE(a.equals(b));
  a.clear();
  EXPECT_TRUE(a.isZero());
}

TEST(KeyType, WipesItselfOnDestruction) {
  // Building the key in raw storage with placement new lets the test read its bytes after the
  // destructor runs; every byte must then be zero.
  alignas(Key) unsigned char storage[sizeof(Key)];
  Key* k = new (storage) Key(crypto::generatePrivateKey());
  ASSERT_FALSE(k->isZero());
  k->~Key();
  for (unsigned char byte : storage) ASSERT_EQ(byte, 0);
}

TEST(Random, UniformStaysInBoundAndVaries) {
  bool sawDifferent = false;
  const uint32_t first = crypto::randomU32();
  for (int i = 0; i < 64; i++) {
    // 64 draws must all stay below the bound of 334, and randomU32 must differ from its first
    // value at least once.
    EXPECT_LT(crypto::randomUniform(334), 334u);
    if (crypto::randomU32() != first) sawDifferent = true;
  }
  EXPECT_TRUE(sawDifferent);
}

TEST(ConstantTimeEqual, ComparesAllBytes) {
  uint8_t a[16] = {}, b[16] = {};
  // equal compares only the given count: b differs from a only at index 15, so the first 15 bytes
  // compare equal.
  EXPECT_TRUE(crypto::equal(a, b, 16));
  b[15] = 1;
  EXPECT_FALSE(crypto::equal(a, b, 16));
  EXPECT_TRUE(crypto::equal(a, b, 15));
}

}  // namespace
}  // namespace ordaline::wg
