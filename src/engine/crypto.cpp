#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace tessel::engine {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX *p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Fetched once; libcrypto's fetched algorithms are safe to share between threads.
EVP_MAC *blake2sMac() {
  static EVP_MAC *const m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}

void nonceOf(std::uint64_t counter, std::uint8_t nonce[12]) {
  for (int i = 0; i < 4; ++i) nonce[i] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// A context set up for ChaCha20-Poly1305 with 12-byte nonces; the key and nonce come with each use.
bool prepare(EVP_CIPHER_CTX *ctx) {
  return EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1;
}

// ChaCha20-Poly1305 with a 12-byte nonce, in either direction, on a prepared context.
bool chachaPoly(EVP_CIPHER_CTX *ctx, bool seal, const std::uint8_t *key, const std::uint8_t nonce[12],
                std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  if (!ctx || (!seal && in.size() < kTagSize)) return false;
  const std::size_t body = seal ? in.size() : in.size() - kTagSize;
  if (out.size() != (seal ? in.size() + kTagSize : body)) return false;
  const int enc = seal ? 1 : 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, enc) != 1) return false;
  int len = 0;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (!seal) {
    // The tag is read before the body is written: in-place opening overwrites nothing it still needs.
    std::uint8_t tag[kTagSize];
    for (std::size_t i = 0; i < kTagSize; ++i) tag[i] = in[body + i];
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  }
  if (body > 0 && EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(body)) != 1) {
    wipe(out.data(), out.size());
    return false;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx, out.data() + body, &tail) != 1) {
    wipe(out.data(), out.size());
    return false;
  }
  if (seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + body) != 1) return false;
  return true;
}

// The same on a context of its own, freed (and so cleansed) after the call.
bool chachaPoly(bool seal, const std::uint8_t *key, const std::uint8_t nonce[12], std::span<const std::uint8_t> in,
                std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  return ctx && prepare(ctx.get()) && chachaPoly(ctx.get(), seal, key, nonce, in, ad, out);
}

std::uint32_t load32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void store32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
void quarterRound(std::uint32_t *x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

} // namespace

void wipe(void *data, std::size_t size) { OPENSSL_cleanse(data, size); }

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isZero(std::span<const std::uint8_t> data) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : data) acc |= b;
  return acc == 0;
}

bool randomBytes(std::span<std::uint8_t> out) {
  return out.empty() || RAND_priv_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Secret::Secret(std::span<const std::uint8_t, kKeySize> from) {
  for (std::size_t i = 0; i < kKeySize; ++i) bytes[i] = from[i];
}

Secret &Secret::operator=(const Secret &other) {
  if (this != &other) {
    wipe(bytes.data(), bytes.size());
    bytes = other.bytes;
  }
  return *this;
}

bool generatePrivateKey(Secret &out) {
  if (!randomBytes(out.span())) return false;
  out.data()[0] &= 248;
  out.data()[31] = static_cast<std::uint8_t>((out.data()[31] & 127) | 64);
  return true;
}

bool publicKeyOf(const Secret &privateKey, PublicKey &out) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kKeySize));
  std::size_t len = out.size();
  return key && EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == kKeySize;
}

bool dh(const Secret &privateKey, const PublicKey &peer, Secret &out) {
  out.clear();
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kKeySize));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::size_t len = kKeySize;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kKeySize) {
    out.clear();
    return false;
  }
  if (out.isZero()) return false;
  return true;
}

bool aeadSeal(const Secret &key, std::uint64_t counter, std::span<const std::uint8_t> plain,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  std::uint8_t nonce[12];
  nonceOf(counter, nonce);
  return chachaPoly(true, key.data(), nonce, plain, ad, out);
}

bool aeadOpen(const Secret &key, std::uint64_t counter, std::span<const std::uint8_t> sealed,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  std::uint8_t nonce[12];
  nonceOf(counter, nonce);
  return chachaPoly(false, key.data(), nonce, sealed, ad, out);
}

AeadContext::AeadContext() : ctx(EVP_CIPHER_CTX_new()) {
  if (ctx && !prepare(ctx)) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
}

AeadContext::~AeadContext() { EVP_CIPHER_CTX_free(ctx); }

bool AeadContext::seal(const Secret &key, std::uint64_t counter, std::span<const std::uint8_t> plain,
                       std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  std::uint8_t nonce[12];
  nonceOf(counter, nonce);
  return chachaPoly(ctx, true, key.data(), nonce, plain, ad, out);
}

bool AeadContext::open(const Secret &key, std::uint64_t counter, std::span<const std::uint8_t> sealed,
                       std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  std::uint8_t nonce[12];
  nonceOf(counter, nonce);
  return chachaPoly(ctx, false, key.data(), nonce, sealed, ad, out);
}

void AeadContext::clear() {
  if (ctx && (EVP_CIPHER_CTX_reset(ctx) != 1 || !prepare(ctx))) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
}

void hchacha20(const Secret &key, std::span<const std::uint8_t, kHChaChaNonce> nonce, Secret &out) {
  // The ChaCha20 state with the 16 nonce bytes in place of counter and nonce; ten double rounds and no
  // final addition; the first and last rows are the subkey.
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    quarterRound(x, 0, 4, 8, 12);
    quarterRound(x, 1, 5, 9, 13);
    quarterRound(x, 2, 6, 10, 14);
    quarterRound(x, 3, 7, 11, 15);
    quarterRound(x, 0, 5, 10, 15);
    quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13);
    quarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 4; ++i) {
    store32(out.data() + 4 * i, x[i]);
    store32(out.data() + 16 + 4 * i, x[12 + i]);
  }
  wipe(x, sizeof x);
}

bool xaeadSeal(const Secret &key, std::span<const std::uint8_t, kXNonceSize> nonce, std::span<const std::uint8_t> plain,
               std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  Secret subkey;
  hchacha20(key, nonce.first<kHChaChaNonce>(), subkey);
  std::uint8_t n[12] = {};
  for (int i = 0; i < 8; ++i) n[4 + i] = nonce[kHChaChaNonce + i];
  return chachaPoly(true, subkey.data(), n, plain, ad, out);
}

bool xaeadOpen(const Secret &key, std::span<const std::uint8_t, kXNonceSize> nonce,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  Secret subkey;
  hchacha20(key, nonce.first<kHChaChaNonce>(), subkey);
  std::uint8_t n[12] = {};
  for (int i = 0; i < 8; ++i) n[4 + i] = nonce[kHChaChaNonce + i];
  return chachaPoly(false, subkey.data(), n, sealed, ad, out);
}

bool hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, Hash &out) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned int len = 0;
  const bool ok = EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  (b.empty() || EVP_DigestUpdate(ctx, b.data(), b.size()) == 1) &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, Mac16 &out) {
  if (!blake2sMac() || key.empty() || key.size() > kKeySize) return false;
  MacCtx ctx(EVP_MAC_CTX_new(blake2sMac()));
  if (!ctx) return false;
  std::size_t outSize = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outSize), OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  return EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
         EVP_MAC_update(ctx.get(), input.data(), input.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == kMacSize;
}

bool hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, Secret &out) {
  unsigned int len = 0;
  return HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), out.data(),
              &len) != nullptr &&
         len == kKeySize;
}

namespace {

// t(i) = HMAC(t0, t(i-1) || i), with t(0) standing for no previous output.
bool kdfStep(const Secret &t0, const Secret *previous, std::uint8_t index, Secret &out) {
  std::uint8_t buffer[kKeySize + 1];
  std::size_t n = 0;
  if (previous) {
    for (std::size_t i = 0; i < kKeySize; ++i) buffer[i] = previous->data()[i];
    n = kKeySize;
  }
  buffer[n++] = index;
  const bool ok = hmac(t0.view(), std::span<const std::uint8_t>(buffer, n), out);
  wipe(buffer, sizeof buffer);
  return ok;
}

bool kdf(const Secret &key, std::span<const std::uint8_t> input, Secret *t1, Secret *t2, Secret *t3) {
  Secret t0;
  if (!hmac(key.view(), input, t0)) return false;
  if (!kdfStep(t0, nullptr, 1, *t1)) return false;
  if (t2 && !kdfStep(t0, t1, 2, *t2)) return false;
  if (t3 && !kdfStep(t0, t2, 3, *t3)) return false;
  return true;
}

} // namespace

bool kdf1(const Secret &key, std::span<const std::uint8_t> input, Secret &t1) {
  return kdf(key, input, &t1, nullptr, nullptr);
}
bool kdf2(const Secret &key, std::span<const std::uint8_t> input, Secret &t1, Secret &t2) {
  return kdf(key, input, &t1, &t2, nullptr);
}
bool kdf3(const Secret &key, std::span<const std::uint8_t> input, Secret &t1, Secret &t2, Secret &t3) {
  return kdf(key, input, &t1, &t2, &t3);
}

} // namespace tessel::engine
