/*
 * Implements the key, random, X25519, AEAD, BLAKE2s, KDF and TAI64N primitives on top of libsodium
 * and OpenSSL. The random, key-generation and Diffie-Hellman calls run ensureSodium first. OpenSSL
 * failures that would leave output unkeyed or half computed go through must, which aborts. The
 * keyed BLAKE2s and HMAC paths share runMac, which copies a cached template context for each call,
 * and kdf builds KDF1 to KDF3 from hmac.
 */
#include "wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace ordaline::wg {

bool Key::isZero() const {
  // sodium_is_zero scans every byte regardless of content, so the check takes the same time for
  // any key.
  return sodium_is_zero(bytes_, kKeySize) == 1;
}

bool Key::equals(const Key& other) const {
  return sodium_memcmp(bytes_, other.bytes_, kKeySize) == 0;
}

namespace crypto {
namespace {

// A failure of these calls means the library is broken or out of memory; carrying on
// with unkeyed or half-computed output would be worse than stopping.
void must(bool ok) {
  if (!ok) std::abort();
}

void ensureSodium() {
  // The function-local static makes sodium_init run once, even with concurrent first callers; a
  // negative result means it failed.
  static const bool ready = sodium_init() >= 0;
  must(ready);
}

const EVP_MD* blake2s256() {
  // The digest handle is fetched once and never freed, so later hash calls skip the lookup by
  // name.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  must(md != nullptr);
  return md;
}

// Contexts configured once (digest, output size) and copied for each call, so no call
// looks an algorithm up by name and no key material stays behind in a shared context.
EVP_MAC_CTX* newMacTemplate(const char* algorithm, const OSSL_PARAM* params) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, algorithm, nullptr);
  must(mac != nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  must(ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) == 1);
  return ctx;
}

const EVP_MAC_CTX* keyedBlake2sTemplate() {
  static EVP_MAC_CTX* ctx = [] {
    // The MAC output is set to kMacSize, so mac yields a 16-byte tag rather than the full 32-byte
    // BLAKE2s digest.
    size_t size = kMacSize;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_end()};
    return newMacTemplate("BLAKE2SMAC", params);
  }();
  return ctx;
}

const EVP_MAC_CTX* hmacTemplate() {
  static EVP_MAC_CTX* ctx = [] {
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    return newMacTemplate("HMAC", params);
  }();
  return ctx;
}

void runMac(const EVP_MAC_CTX* tmpl, uint8_t* out, size_t outSize, Bytes key,
            std::initializer_list<Bytes> parts) {
  // Each call works on its own copy, so concurrent callers never share a keyed context.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(tmpl);
  must(ctx != nullptr);
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1;
  for (Bytes part : parts) {
    ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  }
  size_t written = 0;
  // A short write counts as a failure, so callers never see a partly filled tag.
  ok = ok && EVP_MAC_final(ctx, out, &written, outSize) == 1 && written == outSize;
  // The context is freed before must, so a successful call leaks nothing.
  EVP_MAC_CTX_free(ctx);
  must(ok);
}

void nonceOf(uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES], uint64_t counter) {
  // The nonce is 12 bytes. Counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
  std::memset(nonce, 0, 4);
  storeLe64(nonce + 4, counter);
}

}  // namespace

void randomBytes(uint8_t* out, size_t size) {
  ensureSodium();
  randombytes_buf(out, size);
}

uint32_t randomU32() {
  ensureSodium();
  return randombytes_random();
}

uint32_t randomUniform(uint32_t bound) {
  ensureSodium();
  return randombytes_uniform(bound);
}

bool equal(const uint8_t* a, const uint8_t* b, size_t size) {
  return sodium_memcmp(a, b, size) == 0;
}

Key generatePrivateKey() {
  Key k;
  randomBytes(k.data(), k.size());
  // Standard X25519 clamping: clear the low three bits of byte 0, clear the top bit of byte 31 and
  // set bit 6 of byte 31.
  k.data()[0] &= 248;
  k.data()[31] = (k.data()[31] & 127) | 64;
  return k;
}

PublicKey publicKeyOf(const Key& privateKey) {
  ensureSodium();
  PublicKey pub{};
  must(crypto_scalarmult_base(pub.data(), privateKey.data()) == 0);
  return pub;
}

bool dh(Key& out, const Key& privateKey, const PublicKey& publicKey) {
  ensureSodium();
  // libsodium refuses an all-zero result itself; check again so the contract does not
  // rest on one library version's behaviour.
  if (crypto_scalarmult(out.data(), privateKey.data(), publicKey.data()) != 0 || out.isZero()) {
    out.clear();
    return false;
  }
  return true;
}

void aeadSeal(uint8_t* out, const Key& key, uint64_t counter, Bytes plain, Bytes ad) {
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  nonceOf(nonce, counter);
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key.data());
}

bool aeadOpen(uint8_t* out, const Key& key, uint64_t counter, Bytes sealed, Bytes ad) {
  // The size check comes first, so libsodium is never handed a buffer shorter than its tag.
  if (sealed.size() < kAeadTagSize) return false;
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  nonceOf(nonce, counter);
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(), nonce,
                                                   key.data()) == 0;
}

void xaeadSeal(uint8_t* out, const Key& key, const uint8_t nonce[kXNonceSize], Bytes plain,
               Bytes ad) {
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce, key.data());
}

bool xaeadOpen(uint8_t* out, const Key& key, const uint8_t nonce[kXNonceSize], Bytes sealed,
               Bytes ad) {
  if (sealed.size() < kAeadTagSize) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(), nonce,
                                                    key.data()) == 0;
}

void hash(uint8_t out[kHashSize], std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  must(ctx != nullptr);
  // Each call starts a fresh digest context, so nothing carries over between hashes.
  bool ok = EVP_DigestInit_ex2(ctx, blake2s256(), nullptr) == 1;
  for (Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned int written = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &written) == 1 && written == kHashSize;
  EVP_MD_CTX_free(ctx);
  must(ok);
}

void mac(uint8_t out[kMacSize], Bytes key, std::initializer_list<Bytes> parts) {
  runMac(keyedBlake2sTemplate(), out, kMacSize, key, parts);
}

void hmac(uint8_t out[kHashSize], Bytes key, std::initializer_list<Bytes> parts) {
  runMac(hmacTemplate(), out, kHashSize, key, parts);
}

namespace {

// t1..tn of KDFn into outs; at most 3.
void kdf(Key* const* outs, size_t n, const Key& key, Bytes input) {
  Key t0;
  // key is read only here, before any output is written, so t1 may be the same object as key.
  hmac(t0.data(), bytesOf(key), {input});
  Key previous;
  for (size_t i = 0; i < n; i++) {
    const uint8_t counter = uint8_t(i + 1);
    // For the first round the previous block is empty, so t1 = HMAC(t0, 0x01); for i = 1 it is
    // HMAC(t0, t1 || 0x02).
    Bytes prev = i == 0 ? Bytes() : bytesOf(previous);
    hmac(outs[i]->data(), bytesOf(t0), {prev, Bytes(&counter, 1)});
    // Keeps t(i) so the next round can chain on it.
    previous = *outs[i];
  }
}

}  // namespace

void kdf1(Key& t1, const Key& key, Bytes input) {
  Key* outs[] = {&t1};
  kdf(outs, 1, key, input);
}

void kdf2(Key& t1, Key& t2, const Key& key, Bytes input) {
  Key* outs[] = {&t1, &t2};
  kdf(outs, 2, key, input);
}

void kdf3(Key& t1, Key& t2, Key& t3, const Key& key, Bytes input) {
  Key* outs[] = {&t1, &t2, &t3};
  kdf(outs, 3, key, input);
}

Tai64n tai64n(std::chrono::system_clock::time_point wallTime) {
  using namespace std::chrono;
  const auto sinceEpoch = wallTime.time_since_epoch();
  // floor rounds toward negative infinity, so the nanosecond remainder always lies in [0, 1e9).
  const auto secs = floor<seconds>(sinceEpoch);
  const auto nanos = duration_cast<nanoseconds>(sinceEpoch - secs);
  // Unix second 0 gives the 8 bytes 40 00 00 00 00 00 00 0a.
  const uint64_t label = 0x400000000000000aULL + uint64_t(secs.count());
  Tai64n out{};
  // Writes the most significant byte first, the big-endian order that lets timestamps compare as
  // byte strings.
  for (size_t i = 0; i < 8; i++) out[i] = uint8_t(label >> (56 - 8 * i));
  const uint32_t ns = uint32_t(nanos.count());
  for (size_t i = 0; i < 4; i++) out[8 + i] = uint8_t(ns >> (24 - 8 * i));
  return out;
}

}  // namespace crypto
}  // namespace ordaline::wg
