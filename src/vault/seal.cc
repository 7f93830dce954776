/*
 * Seals configuration text with AES-GCM into a byte layout of magic, nonce, ciphertext and tag,
 * and opens it again, with the tunnel name fed as additional data. sealText and openText run the
 * same sequence: they check sizes and pick the cipher from the key length, then gcmContext keys a
 * context, addName feeds the name, and process transforms the text. Sealing then finalizes and
 * reads the tag out. Opening instead hands the stored tag in before finalizing, and the finalize
 * step does the check. Library failures become messages through cryptoError, which also empties
 * the library's error queue.
 */
#include "vault/seal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace ordaline {

namespace {

// The deleter lets every early return in gcmContext and its callers free the context without
// explicit cleanup.
struct ctxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, ctxFree>;

// The library's reason for the last failure, after the step that failed.
Error cryptoError(const char* step) {
  unsigned long code = ERR_get_error();
  // Later errors still queued are dropped, so a later failure never reports a stale reason.
  ERR_clear_error();
  // With no queued code the message is only the step: randomBytes with size over INT_MAX skips
  // RAND_bytes and yields "random source failed".
  if (code == 0) return Error(strf("%s failed", step));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(strf("%s: %s", step, reason));
}

// The GCM cipher for the key's length, as AES defines its three key sizes.
Result<const EVP_CIPHER*> gcmFor(const SecretBytes& key) {
  switch (key.size()) {
    case 16:
      return {EVP_aes_128_gcm(), Error()};
    case 24:
      return {EVP_aes_192_gcm(), Error()};
    case 32:
      return {EVP_aes_256_gcm(), Error()};
  }
  return Result<const EVP_CIPHER*>::fail(strf("invalid AES key size: %zu bytes", key.size()));
}

// A context keyed for one GCM operation with the standard nonce length.
Result<cipherCtx> gcmContext(const SecretBytes& key, const unsigned char* nonce, bool encrypt) {
  auto cipher = gcmFor(key);
  if (cipher.err) return Result<cipherCtx>::fail(cipher.err);
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Result<cipherCtx>::fail(cryptoError("AES-GCM"));
  // The nonce length must be set between choosing the cipher and supplying the key and nonce,
  // hence two init calls.
  if (EVP_CipherInit_ex(ctx.get(), cipher.value, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonceBytes, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt) != 1) {
    return Result<cipherCtx>::fail(cryptoError("AES-GCM"));
  }
  return {std::move(ctx), Error()};
}

// Feeds the tunnel name as additional data.
bool addName(EVP_CIPHER_CTX* ctx, std::string_view name) {
  // An empty name skips the call; in GCM no additional data and empty additional data authenticate
  // alike.
  if (name.empty()) return true;
  int ignored = 0;
  // A null output pointer makes the bytes additional data: authenticated but neither encrypted nor
  // emitted.
  return EVP_CipherUpdate(ctx, nullptr, &ignored,
                          reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size())) == 1;
}

// GCM turns each input byte into one output byte, so any written count other than size is treated
// as failure.
bool process(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t size) {
  if (size == 0) return true;
  int written = 0;
  return EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(size)) == 1 &&
         static_cast<size_t>(written) == size;
}

}  // namespace

Error randomBytes(unsigned char* out, size_t size) {
  // RAND_bytes counts in int, so larger sizes fail before the cast.
  if (size > INT_MAX || RAND_bytes(out, static_cast<int>(size)) != 1) {
    return cryptoError("random source");
  }
  return Error();
}

Result<sealedBytes> sealText(const SecretBytes& key, std::string_view name, std::string_view text) {
  using result = Result<sealedBytes>;
  // OpenSSL counts in int; a configuration text is a few kilobytes.
  if (text.size() > INT_MAX - kSealOverheadBytes || name.size() > INT_MAX) {
    return result::fail("configuration text too large to seal");
  }
  // The key size is checked before memory is allocated or random bytes drawn.
  if (auto cipher = gcmFor(key); cipher.err) return result::fail(cipher.err);

  // The overhead is 4 + 12 + 16 = 32 bytes. A 100-byte text gives 132 bytes: magic at 0–3, nonce
  // at 4–15, ciphertext at 16–115, tag at 116–131.
  sealedBytes out(kSealOverheadBytes + text.size());
  unsigned char* nonce = out.data() + kSealMagic.size();
  unsigned char* sealed = nonce + kSealNonceBytes;
  unsigned char* tag = sealed + text.size();
  std::memcpy(out.data(), kSealMagic.data(), kSealMagic.size());
  if (Error err = randomBytes(nonce, kSealNonceBytes)) return result::fail(err);

  auto ctx = gcmContext(key, nonce, true);
  if (ctx.err) return result::fail(ctx.err);
  int ignored = 0;
  // The additional data must go in before any text. The tag can be read only after the final step.
  if (!addName(ctx.value.get(), name) ||
      !process(ctx.value.get(), sealed, reinterpret_cast<const unsigned char*>(text.data()),
               text.size()) ||
      EVP_EncryptFinal_ex(ctx.value.get(), tag, &ignored) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.value.get(), EVP_CTRL_GCM_GET_TAG, kSealTagBytes, tag) != 1) {
    return result::fail(cryptoError("AES-GCM seal"));
  }
  return {std::move(out), Error()};
}

Result<SecretString> openText(const SecretBytes& key, std::string_view name,
                              std::span<const unsigned char> data) {
  using result = Result<SecretString>;
  const size_t magic = kSealMagic.size();
  if (data.size() < magic || std::memcmp(data.data(), kSealMagic.data(), magic) != 0) {
    return result::fail("not a sealed tunnel");
  }
  if (auto cipher = gcmFor(key); cipher.err) return result::fail(cipher.err);
  // The subtraction cannot wrap, because the check above ensured at least the magic is present.
  if (data.size() - magic < kSealNonceBytes) return result::fail("sealed tunnel too short");

  // Fewer than 16 bytes after the nonce cannot hold a tag: it fails as any forgery does.
  const Error noOpen("sealed tunnel does not open");
  const unsigned char* nonce = data.data() + magic;
  size_t rest = data.size() - magic - kSealNonceBytes;
  // For 40 bytes of data, rest is 40 − 4 − 12 = 24 and the text is 8 bytes. The INT_MAX bounds
  // keep the int casts in OpenSSL calls exact.
  if (rest < kSealTagBytes || rest - kSealTagBytes > INT_MAX || name.size() > INT_MAX) {
    return result::fail(noOpen);
  }
  size_t textBytes = rest - kSealTagBytes;
  const unsigned char* sealed = nonce + kSealNonceBytes;
  // The library takes the expected tag through a non-const pointer; it only reads it.
  unsigned char tag[kSealTagBytes];
  std::memcpy(tag, sealed + textBytes, kSealTagBytes);

  auto ctx = gcmContext(key, nonce, false);
  if (ctx.err) return result::fail(ctx.err);
  // The plaintext is exactly as long as the ciphertext.
  SecretString text(textBytes, '\0');
  unsigned char none[EVP_MAX_BLOCK_LENGTH];  // GCM's final step writes nothing
  int ignored = 0;
  if (!addName(ctx.value.get(), name) ||
      !process(ctx.value.get(), reinterpret_cast<unsigned char*>(text.data()), sealed, textBytes) ||
      EVP_CIPHER_CTX_ctrl(ctx.value.get(), EVP_CTRL_GCM_SET_TAG, kSealTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.value.get(), none, &ignored) != 1) {
    // A wrong key, wrong name, altered bytes or a bad tag all give the same message and leave no
    // queued error behind.
    ERR_clear_error();
    return result::fail(noOpen);
  }
  return {std::move(text), Error()};
}

}  // namespace ordaline
