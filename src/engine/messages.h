#pragma once
// The four messages' layouts, as the protocol lays them out (all integers little-endian):
//   initiation (148): type 4 | sender 4 | ephemeral 32 | static 32+16 | timestamp 12+16 | mac1 16 | mac2 16
//   response    (92): type 4 | sender 4 | receiver 4 | ephemeral 32 | empty 0+16 | mac1 16 | mac2 16
//   cookie      (64): type 4 | receiver 4 | nonce 24 | cookie 16+16
//   data      (32+):  type 4 | receiver 4 | counter 8 | packet n+16
// The type field is 4 bytes: plain WireGuard writes the kind (1..4) in the first and zeros in the other
// three, which is the 32-bit value 1..4; the obfuscation writes its own 32-bit header there instead.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::engine {

constexpr std::size_t kInitiationSize = 148;
constexpr std::size_t kResponseSize = 92;
constexpr std::size_t kCookieReplySize = 64;
constexpr std::size_t kDataHeaderSize = 16;
constexpr std::size_t kDataMinSize = kDataHeaderSize + 16; // a keepalive: no packet, only the tag

namespace initiation {
constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
namespace response {
constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
namespace cookiereply {
constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace data {
constexpr std::size_t kReceiver = 4, kCounter = 8, kPacket = 16;
}

// The 32-bit values the type field holds on the wire, one per kind.
struct Headers {
  std::uint32_t initiation = 1;
  std::uint32_t response = 2;
  std::uint32_t cookie = 3;
  std::uint32_t data = 4;
  bool operator==(const Headers &) const = default;
};

inline std::uint32_t readLe32(std::span<const std::uint8_t> msg, std::size_t at) {
  return std::uint32_t(msg[at]) | std::uint32_t(msg[at + 1]) << 8 | std::uint32_t(msg[at + 2]) << 16 |
         std::uint32_t(msg[at + 3]) << 24;
}
inline void writeLe32(std::span<std::uint8_t> msg, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) msg[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t readLe64(std::span<const std::uint8_t> msg, std::size_t at) {
  return std::uint64_t(readLe32(msg, at)) | std::uint64_t(readLe32(msg, at + 4)) << 32;
}
inline void writeLe64(std::span<std::uint8_t> msg, std::size_t at, std::uint64_t v) {
  writeLe32(msg, at, static_cast<std::uint32_t>(v));
  writeLe32(msg, at + 4, static_cast<std::uint32_t>(v >> 32));
}

} // namespace tessel::engine
