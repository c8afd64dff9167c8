#pragma once
// Keys in the form wg reads and prints them: 32 bytes as 44 characters of standard base64 with one '='.
// Parsing is strict: exactly that form, canonical (the last character's unused bits zero), nothing
// around it. The secret forms go through a buffer that is wiped.
#include "crypto.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessel::engine {

constexpr std::size_t kKeyTextSize = 44;

// Standard base64's alphabet (RFC 4648) and a character's value in it (-1 for any other), for the other
// base64 texts of the program (the tunnel service's socket) to read and write the same way.
inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<PublicKey> parsePublicKey(std::string_view text);
std::optional<Secret> parseSecretKey(std::string_view text);
// The text of a private key is as secret as the key: the caller wipes it after use.
std::string formatKey(std::span<const std::uint8_t, kKeySize> key);

} // namespace tessel::engine
