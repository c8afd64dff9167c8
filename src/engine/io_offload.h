#pragma once
// The tun device's offloads behind the virtio header (TunOptions::vnetHeader): with them on
// (TunDevice::setOffloads), the system hands the device TCP segments of up to 64 KiB (TSO) and packets
// whose transport checksum is left for the device to finish. splitOffloaded() turns one such read into
// plain IP packets with complete checksums, ready to be sealed: one read and one system call for up to
// 64 KiB of a TCP stream instead of one per MTU-sized packet.
//
// What it takes is the kernel's own output, but it is checked all the same: lengths, header sizes and
// offsets outside the packet are refused (-EINVAL), never read past.
#include "io.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tessel::engine {

// TUNSETOFFLOAD's flags, as <linux/if_tun.h> has them.
constexpr unsigned kTunOffloadChecksum = 0x01; // TUN_F_CSUM: checksums left to the device
constexpr unsigned kTunOffloadTso4 = 0x02;     // TUN_F_TSO4
constexpr unsigned kTunOffloadTso6 = 0x04;     // TUN_F_TSO6

// The virtio header (kVirtioNetHeaderSize bytes, in the host's order).
struct VirtioNetHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1; // VIRTIO_NET_HDR_F_NEEDS_CSUM
  enum : std::uint8_t { GsoNone = 0, GsoTcpV4 = 1, GsoUdp = 3, GsoTcpV6 = 4, GsoUdpL4 = 5, GsoEcn = 0x80 };
  std::uint8_t flags = 0;
  std::uint8_t gsoType = GsoNone;
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;

  static std::optional<VirtioNetHeader> read(std::span<const std::uint8_t> bytes);
  void write(std::span<std::uint8_t> bytes) const; // at least kVirtioNetHeaderSize bytes
};

// Splits `packet` (virtio header, then the IP packet) into plain packets in out's slots from the front
// (each slot's buffer at least the IP and TCP headers plus gsoSize bytes). Returns how many slots it
// filled, -EINVAL for a malformed packet, -ENOBUFS when out has too few slots or too small buffers,
// -EOPNOTSUPP for a segmentation kind it does not cut (UDP).
int splitOffloaded(std::span<const std::uint8_t> packet, std::span<PacketSlot> out);

// The Internet checksum's one's-complement sum of `bytes` added to `sum` (not folded or inverted).
std::uint32_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
// Folds and inverts a sum into the 16-bit field value.
std::uint16_t checksumFinish(std::uint32_t sum);

} // namespace tessel::engine
