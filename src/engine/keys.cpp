#include "keys.h"

namespace tessel::engine {

namespace {

bool decode(std::string_view text, std::uint8_t out[kKeySize]) {
  if (text.size() != kKeyTextSize || text[43] != '=') return false;
  // 43 characters carry 258 bits: 256 of the key and 2 that must be zero.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  bool ok = true;
  for (std::size_t i = 0; i < 43; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) ok = false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v & 63);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) ok = false;
  acc = 0;
  return ok && n == kKeySize;
}

} // namespace

std::optional<PublicKey> parsePublicKey(std::string_view text) {
  PublicKey key;
  if (!decode(text, key.data())) return std::nullopt;
  return key;
}

std::optional<Secret> parseSecretKey(std::string_view text) {
  std::uint8_t buffer[kKeySize];
  const bool ok = decode(text, buffer);
  std::optional<Secret> key;
  if (ok) key = Secret(std::span<const std::uint8_t, kKeySize>(buffer, kKeySize));
  wipe(buffer, sizeof buffer);
  return key;
}

std::string formatKey(std::span<const std::uint8_t, kKeySize> key) {
  std::string s;
  s.reserve(kKeyTextSize);
  std::size_t i = 0;
  for (; i + 3 <= kKeySize; i += 3) {
    const std::uint32_t v = std::uint32_t(key[i]) << 16 | std::uint32_t(key[i + 1]) << 8 | key[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) s += kBase64Alphabet[(v >> shift) & 63];
  }
  // 32 = 30 + 2: the last two bytes give three characters and the padding.
  const std::uint32_t v = std::uint32_t(key[i]) << 16 | std::uint32_t(key[i + 1]) << 8;
  s += kBase64Alphabet[(v >> 18) & 63];
  s += kBase64Alphabet[(v >> 12) & 63];
  s += kBase64Alphabet[(v >> 6) & 63];
  s += '=';
  return s;
}

} // namespace tessel::engine
