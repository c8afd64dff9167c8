#pragma once
// The protocol's primitives on OpenSSL libcrypto 3: X25519, ChaCha20-Poly1305 and its extended-nonce form
// XChaCha20-Poly1305, BLAKE2s-256, keyed BLAKE2s (16 bytes), HMAC-BLAKE2s and the key derivation
// KDF1/2/3 built on it. Every function is pure apart from the random source, thread-safe, and never
// throws; a failure of libcrypto is reported as false.
//
// Secret material lives in Secret (wiped when it goes); keys are compared with equal() (constant time).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// libcrypto's cipher context (EVP_CIPHER_CTX), kept opaque here.
struct evp_cipher_ctx_st;

namespace tessel::engine {

constexpr std::size_t kKeySize = 32;    // X25519 keys, symmetric keys, hashes, chaining keys
constexpr std::size_t kTagSize = 16;    // Poly1305 tag
constexpr std::size_t kMacSize = 16;    // mac1, mac2, cookies
constexpr std::size_t kXNonceSize = 24; // XChaCha20-Poly1305 nonce
constexpr std::size_t kHChaChaNonce = 16;

using Bytes32 = std::array<std::uint8_t, kKeySize>;
using Mac16 = std::array<std::uint8_t, kMacSize>;
using PublicKey = Bytes32;
using Hash = Bytes32;

void wipe(void *data, std::size_t size);
// Constant time in the length; false for different lengths.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool isZero(std::span<const std::uint8_t> data); // constant time
// Cryptographically strong bytes (libcrypto's private generator).
bool randomBytes(std::span<std::uint8_t> out);

// 32 secret bytes, wiped on destruction and on assignment over them. Copyable, as keys are handed from a
// handshake to a session.
class Secret {
public:
  Secret() { bytes.fill(0); }
  explicit Secret(std::span<const std::uint8_t, kKeySize> from);
  Secret(const Secret &other) : bytes(other.bytes) {}
  Secret &operator=(const Secret &other);
  ~Secret() { wipe(bytes.data(), bytes.size()); }

  std::uint8_t *data() { return bytes.data(); }
  const std::uint8_t *data() const { return bytes.data(); }
  static constexpr std::size_t size() { return kKeySize; }
  std::span<const std::uint8_t, kKeySize> view() const { return bytes; }
  std::span<std::uint8_t, kKeySize> span() { return bytes; }
  bool isZero() const { return engine::isZero(bytes); }
  void clear() { wipe(bytes.data(), bytes.size()); }

private:
  std::array<std::uint8_t, kKeySize> bytes;
};

// ---- X25519 (RFC 7748) ----
// A fresh private key, clamped as RFC 7748 decodes it (the form wg prints).
bool generatePrivateKey(Secret &out);
bool publicKeyOf(const Secret &privateKey, PublicKey &out);
// The shared secret; false (and out zeroed) when libcrypto fails or the result is all zero (a peer key
// of small order), which the protocol refuses.
bool dh(const Secret &privateKey, const PublicKey &peer, Secret &out);

// ---- ChaCha20-Poly1305 (RFC 8439) with the protocol's nonce: 32 zero bits, then the 64-bit counter
// little-endian. out holds plain.size() + kTagSize bytes (ciphertext, then tag). In-place use (out and
// plain at the same address) is allowed.
bool aeadSeal(const Secret &key, std::uint64_t counter, std::span<const std::uint8_t> plain,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);
// sealed is ciphertext and tag; out holds sealed.size() - kTagSize bytes. False if the tag does not
// verify (out is then zeroed) or the sizes do not fit.
bool aeadOpen(const Secret &key, std::uint64_t counter, std::span<const std::uint8_t> sealed,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);

// The same with a context kept from packet to packet: no allocation and no algorithm lookup per call, for
// the data path (one per worker thread; not shareable between threads). The last key's schedule stays in
// the context until the next call or clear(), which the owner calls when the session's keys go.
class AeadContext {
public:
  AeadContext();
  ~AeadContext();
  AeadContext(const AeadContext &) = delete;
  AeadContext &operator=(const AeadContext &) = delete;

  bool seal(const Secret &key, std::uint64_t counter, std::span<const std::uint8_t> plain,
            std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);
  bool open(const Secret &key, std::uint64_t counter, std::span<const std::uint8_t> sealed,
            std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);
  void clear();

private:
  ::evp_cipher_ctx_st *ctx;
};

// ---- HChaCha20 and XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha) ----
void hchacha20(const Secret &key, std::span<const std::uint8_t, kHChaChaNonce> nonce, Secret &out);
bool xaeadSeal(const Secret &key, std::span<const std::uint8_t, kXNonceSize> nonce, std::span<const std::uint8_t> plain,
               std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);
bool xaeadOpen(const Secret &key, std::span<const std::uint8_t, kXNonceSize> nonce,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);

// ---- BLAKE2s (RFC 7693) ----
// HASH(a || b): the second part may be empty.
bool hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, Hash &out);
// MAC(key, input): keyed BLAKE2s with a 16-byte output; the key is 1..32 bytes.
bool mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, Mac16 &out);
// HMAC(key, input) over BLAKE2s-256.
bool hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, Secret &out);

// KDF_n(key, input): t0 = HMAC(key, input), t1 = HMAC(t0, 0x1), ti = HMAC(t0, t(i-1) || i); t0 never
// leaves. t1 may be the key itself (a chaining key replaced in place).
bool kdf1(const Secret &key, std::span<const std::uint8_t> input, Secret &t1);
bool kdf2(const Secret &key, std::span<const std::uint8_t> input, Secret &t1, Secret &t2);
bool kdf3(const Secret &key, std::span<const std::uint8_t> input, Secret &t1, Secret &t2, Secret &t3);

} // namespace tessel::engine
