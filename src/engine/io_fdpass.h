#pragma once
// Descriptors over a Unix socket (SCM_RIGHTS): how the root service hands the engine its tun device
// and bound UDP sockets before the engine drops its privileges. One message carries a few payload
// bytes (at least one: a stream socket sends no empty message) and up to kMaxPassedDescriptors
// descriptors. The receiver's copies are close-on-exec.
#include "io_error.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::engine {

constexpr std::size_t kMaxPassedDescriptors = 8;

IoError sendDescriptors(int socket, std::span<const int> fds, std::span<const std::uint8_t> payload);

struct ReceivedDescriptors {
  std::size_t payloadSize = 0; // bytes stored in the caller's payload buffer
  std::size_t count = 0;       // descriptors stored in the caller's array (owned by the caller now)
};
// Waits for one message. More descriptors than `fds` holds, or a cut payload, is an error (EMSGSIZE)
// and every descriptor that came with the message is closed.
ReceivedDescriptors receiveDescriptors(int socket, std::span<int> fds, std::span<std::uint8_t> payload, IoError &error);

} // namespace tessel::engine
