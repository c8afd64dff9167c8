#include "transport.h"

#include "replay.h"

#include <cstring>

namespace tessel::engine {

std::size_t paddedSize(std::size_t size, std::size_t mtu) {
  const std::size_t padded = (size + 15) / 16 * 16;
  if (size >= mtu) return size;
  return padded < mtu ? padded : mtu;
}

std::size_t sealData(const Secret &key, std::uint32_t receiverIndex, std::uint64_t counter, std::uint32_t header,
                     std::span<const std::uint8_t> packet, std::size_t mtu, std::span<std::uint8_t> out,
                     AeadContext *context) {
  const std::size_t padded = paddedSize(packet.size(), mtu);
  const std::size_t total = kDataHeaderSize + padded + kTagSize;
  if (out.size() < total || counter >= kRejectAfterMessages) return 0;
  writeLe32(out, 0, header);
  writeLe32(out, data::kReceiver, receiverIndex);
  writeLe64(out, data::kCounter, counter);
  auto body = out.subspan(data::kPacket, padded);
  // memmove: the packet may already sit in place behind the header.
  if (!packet.empty() && body.data() != packet.data()) std::memmove(body.data(), packet.data(), packet.size());
  std::memset(body.data() + packet.size(), 0, padded - packet.size());
  const auto sealed = out.subspan(data::kPacket, padded + kTagSize);
  if (!(context ? context->seal(key, counter, body, {}, sealed) : aeadSeal(key, counter, body, {}, sealed))) return 0;
  return total;
}

std::optional<DataHeader> peekData(std::span<const std::uint8_t> msg) {
  if (msg.size() < kDataMinSize) return std::nullopt;
  return DataHeader{readLe32(msg, data::kReceiver), readLe64(msg, data::kCounter)};
}

std::optional<std::size_t> openData(const Secret &key, std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                                    AeadContext *context) {
  if (msg.size() < kDataMinSize) return std::nullopt;
  const std::size_t size = msg.size() - kDataMinSize;
  if (out.size() < size) return std::nullopt;
  const std::uint64_t counter = readLe64(msg, data::kCounter);
  const auto sealed = msg.subspan(data::kPacket);
  if (!(context ? context->open(key, counter, sealed, {}, out.first(size))
                : aeadOpen(key, counter, sealed, {}, out.first(size))))
    return std::nullopt;
  return size;
}

} // namespace tessel::engine
