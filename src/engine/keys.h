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

std::optional<PublicKey> parsePublicKey(std::string_view text);
std::optional<Secret> parseSecretKey(std::string_view text);
// The text of a private key is as secret as the key: the caller wipes it after use.
std::string formatKey(std::span<const std::uint8_t, kKeySize> key);

} // namespace tessel::engine
