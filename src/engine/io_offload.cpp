#include "io_offload.h"

#include "io_tun.h"

#include <cerrno>
#include <cstring>

namespace tessel::engine {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

std::uint16_t get16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t *p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// The TCP checksum of a segment (its field zeroed first) under the IP header's addresses.
std::uint16_t tcpChecksum(const std::uint8_t *ip, bool v6, std::uint8_t *tcp, std::size_t tcpBytes) {
  put16(tcp + 16, 0);
  std::uint32_t sum = v6 ? checksumAdd({ip + 8, 32}) : checksumAdd({ip + 12, 8});
  sum += kTcp;
  sum += static_cast<std::uint32_t>(tcpBytes >> 16) + static_cast<std::uint32_t>(tcpBytes & 0xffff);
  return checksumFinish(checksumAdd({tcp, tcpBytes}, sum));
}

} // namespace

std::uint32_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  std::uint64_t s = sum;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) s += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) s += static_cast<std::uint32_t>(bytes[i] << 8);
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return static_cast<std::uint32_t>(s);
}

std::uint16_t checksumFinish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::optional<VirtioNetHeader> VirtioNetHeader::read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kVirtioNetHeaderSize) return std::nullopt;
  VirtioNetHeader h;
  h.flags = bytes[0];
  h.gsoType = bytes[1];
  std::memcpy(&h.headerLength, bytes.data() + 2, 2);
  std::memcpy(&h.gsoSize, bytes.data() + 4, 2);
  std::memcpy(&h.checksumStart, bytes.data() + 6, 2);
  std::memcpy(&h.checksumOffset, bytes.data() + 8, 2);
  return h;
}

void VirtioNetHeader::write(std::span<std::uint8_t> bytes) const {
  bytes[0] = flags;
  bytes[1] = gsoType;
  std::memcpy(bytes.data() + 2, &headerLength, 2);
  std::memcpy(bytes.data() + 4, &gsoSize, 2);
  std::memcpy(bytes.data() + 6, &checksumStart, 2);
  std::memcpy(bytes.data() + 8, &checksumOffset, 2);
}

int splitOffloaded(std::span<const std::uint8_t> packet, std::span<PacketSlot> out) {
  const auto header = VirtioNetHeader::read(packet);
  if (!header) return -EINVAL;
  const std::span<const std::uint8_t> ip = packet.subspan(kVirtioNetHeaderSize);
  if (ip.empty()) return -EINVAL;
  const std::uint8_t kind = header->gsoType & static_cast<std::uint8_t>(~VirtioNetHeader::GsoEcn);

  if (kind == VirtioNetHeader::GsoNone) {
    if (out.empty() || out[0].capacity < ip.size()) return -ENOBUFS;
    PacketSlot &slot = out[0];
    std::memcpy(slot.data, ip.data(), ip.size());
    slot.size = ip.size();
    slot.truncated = false;
    if (header->flags & VirtioNetHeader::kNeedsChecksum) {
      // The field holds the pseudo-header's sum: the sum from the start to the end, inverted, is the
      // checksum.
      const std::size_t start = header->checksumStart, field = start + header->checksumOffset;
      if (start >= ip.size() || field + 2 > ip.size()) return -EINVAL;
      std::uint16_t value = checksumFinish(checksumAdd({slot.data + start, ip.size() - start}));
      if (value == 0 && header->checksumOffset == 6) value = 0xffff; // UDP: 0 would mean "none"
      put16(slot.data + field, value);
    }
    return 1;
  }
  if (kind == VirtioNetHeader::GsoUdp || kind == VirtioNetHeader::GsoUdpL4) return -EOPNOTSUPP;
  if (kind != VirtioNetHeader::GsoTcpV4 && kind != VirtioNetHeader::GsoTcpV6) return -EINVAL;

  const bool v6 = kind == VirtioNetHeader::GsoTcpV6;
  if ((ip[0] >> 4) != (v6 ? 6 : 4)) return -EINVAL;
  std::size_t ipBytes = 40;
  if (v6) {
    if (ip.size() < 40 || ip[6] != kTcp) return -EINVAL; // extension headers are not cut here
  } else {
    ipBytes = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    if (ipBytes < 20 || ip.size() < ipBytes || ip[9] != kTcp) return -EINVAL;
  }
  if (ip.size() < ipBytes + 20) return -EINVAL;
  const std::size_t tcpHeader = static_cast<std::size_t>(ip[ipBytes + 12] >> 4) * 4;
  const std::size_t headers = ipBytes + tcpHeader;
  if (tcpHeader < 20 || headers > ip.size() || header->gsoSize == 0) return -EINVAL;
  const std::size_t payload = ip.size() - headers, mss = header->gsoSize;
  const std::size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
  if (count > out.size()) return -ENOBUFS;

  const std::uint32_t sequence = get32(ip.data() + ipBytes + 4);
  const std::uint16_t id = v6 ? 0 : get16(ip.data() + 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t chunk = std::min(mss, payload - i * mss);
    PacketSlot &slot = out[i];
    if (slot.capacity < headers + chunk) return -ENOBUFS;
    std::uint8_t *p = slot.data;
    std::memcpy(p, ip.data(), headers);
    std::memcpy(p + headers, ip.data() + headers + i * mss, chunk);
    if (v6) {
      put16(p + 4, static_cast<std::uint16_t>(tcpHeader + chunk));
    } else {
      put16(p + 2, static_cast<std::uint16_t>(headers + chunk));
      put16(p + 4, static_cast<std::uint16_t>(id + i));
      put16(p + 10, 0);
      put16(p + 10, checksumFinish(checksumAdd({p, ipBytes})));
    }
    std::uint8_t *tcp = p + ipBytes;
    put32(tcp + 4, static_cast<std::uint32_t>(sequence + i * mss));
    // FIN and PSH end the run, CWR begins it.
    if (i + 1 < count) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (i > 0) tcp[13] &= static_cast<std::uint8_t>(~kCwr);
    put16(tcp + 16, tcpChecksum(p, v6, tcp, tcpHeader + chunk));
    slot.size = headers + chunk;
    slot.truncated = false;
  }
  return static_cast<int>(count);
}

} // namespace tessel::engine
