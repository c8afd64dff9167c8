#include "packet.h"

namespace tessel::engine {

std::optional<InnerPacket> parseInnerPacket(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  InnerPacket p;
  const int version = data[0] >> 4;
  std::size_t length = 0;
  if (version == 4) {
    if (data.size() < 20) return std::nullopt;
    const std::size_t header = std::size_t(data[0] & 0x0f) * 4;
    length = std::size_t(data[2]) << 8 | data[3];
    if (header < 20 || length < header) return std::nullopt;
    p.source = data.subspan(12, 4);
    p.destination = data.subspan(16, 4);
  } else if (version == 6) {
    if (data.size() < 40) return std::nullopt;
    length = 40 + (std::size_t(data[4]) << 8 | data[5]);
    p.v6 = true;
    p.source = data.subspan(8, 16);
    p.destination = data.subspan(24, 16);
  } else {
    return std::nullopt;
  }
  if (length > data.size()) return std::nullopt;
  p.bytes = data.first(length);
  return p;
}

} // namespace tessel::engine
