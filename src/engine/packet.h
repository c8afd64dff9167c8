#pragma once
// The tunnelled IP packet as the engine needs to see it: its destination (which peer it is sealed for),
// its source (whether the peer it came from may use that address) and its true length (where a
// decrypted packet's padding begins). Only IPv4 and IPv6 pass; nothing is copied.
#include <cstdint>
#include <optional>
#include <span>

namespace tessel::engine {

struct InnerPacket {
  bool v6 = false;
  std::span<const std::uint8_t> bytes;       // the packet, cut to the length its header gives
  std::span<const std::uint8_t> source;      // 4 or 16 bytes inside it
  std::span<const std::uint8_t> destination; // 4 or 16 bytes inside it
};

// Nullopt: not IPv4 or IPv6, a header cut short or malformed (an IPv4 header under 20 bytes), or a
// length past the bytes given. Trailing bytes (padding) are cut off.
std::optional<InnerPacket> parseInnerPacket(std::span<const std::uint8_t> data);

} // namespace tessel::engine
