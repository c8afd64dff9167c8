#pragma once
// Data messages (the protocol's type 4): a tunnelled packet, padded to a multiple of 16 bytes, sealed
// with the session's sending key under a counter that never repeats.
//
//   type 4 | receiver index 4 | counter 8 | AEAD(key, counter, packet || zero padding, no extra data)
//
// A keepalive is a data message with no packet. Opening is split in two so that the replay window is
// asked before decryption and moved only after it (replay.h).
#include "crypto.h"
#include "messages.h"

#include <optional>

namespace tessel::engine {

// The padded length of a packet of `size` bytes: the next multiple of 16, not past the tunnel MTU (a
// packet at or past the MTU goes unpadded).
std::size_t paddedSize(std::size_t size, std::size_t mtu);
// The datagram's size for a packet of `size` bytes.
inline std::size_t dataMessageSize(std::size_t size, std::size_t mtu) {
  return kDataHeaderSize + paddedSize(size, mtu) + kTagSize;
}

// Seals packet into out (at least dataMessageSize bytes); returns the bytes written, 0 on failure. With a
// context (the data path's, one per worker), nothing is allocated.
std::size_t sealData(const Secret &key, std::uint32_t receiverIndex, std::uint64_t counter, std::uint32_t header,
                     std::span<const std::uint8_t> packet, std::size_t mtu, std::span<std::uint8_t> out,
                     AeadContext *context = nullptr);

struct DataHeader {
  std::uint32_t receiverIndex = 0;
  std::uint64_t counter = 0;
};
// The clear part of a data message of at least kDataMinSize bytes (the header value itself is the
// classifier's).
std::optional<DataHeader> peekData(std::span<const std::uint8_t> msg);
// Opens the message's payload into out (at least msg.size() - kDataMinSize bytes); returns the padded
// packet's size, or nullopt when it does not verify (out is then zeroed). The inner packet's own length
// field tells the caller where the padding begins.
std::optional<std::size_t> openData(const Secret &key, std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                                    AeadContext *context = nullptr);

} // namespace tessel::engine
