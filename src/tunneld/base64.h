#pragma once
// Standard base64 (RFC 4648 alphabet, padded), the form binary values take on the service's socket.
// Decoding is strict: only the alphabet, the length a multiple of 4, padding only at the end, and the
// unused bits of the last group zero, so that each byte string has exactly one text.
#include <optional>
#include <string>
#include <string_view>

namespace tessel::tunneld {

std::string toBase64(std::string_view bytes);
std::optional<std::string> fromBase64(std::string_view text);

} // namespace tessel::tunneld
