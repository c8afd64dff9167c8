#include "io_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessel::engine {

PacketQueue::PacketQueue(std::size_t packets, std::size_t size)
    : packetSize(size), storage(std::max<std::size_t>(packets, 1) * size), sizes(std::max<std::size_t>(packets, 1)),
      addresses(sizes.size()) {}

bool PacketQueue::push(std::span<const std::uint8_t> bytes, const SocketAddress &address) {
  if (full() || bytes.size() > packetSize) {
    ++drops;
    return false;
  }
  const std::size_t at = (head + count) % sizes.size();
  if (!bytes.empty()) std::memcpy(storage.data() + at * packetSize, bytes.data(), bytes.size());
  sizes[at] = bytes.size();
  addresses[at] = address;
  ++count;
  return true;
}

std::span<const std::uint8_t> PacketQueue::front() const {
  if (empty()) return {};
  return {storage.data() + head * packetSize, sizes[head]};
}

void PacketQueue::pop() {
  if (empty()) return;
  head = (head + 1) % sizes.size();
  --count;
}

namespace {

// Copies the front packet into a slot's buffer: what fits, and whether it did not.
template <typename Slot> void take(PacketQueue &queue, Slot &slot) {
  const auto bytes = queue.front();
  slot.size = std::min(bytes.size(), slot.capacity);
  slot.truncated = bytes.size() > slot.capacity;
  if (slot.size) std::memcpy(slot.data, bytes.data(), slot.size);
}

} // namespace

MemoryTun::MemoryTun(int mtu, std::size_t queuePackets)
    : linkMtu(mtu), incoming(queuePackets, static_cast<std::size_t>(std::max(mtu, 1))),
      outgoing(queuePackets, static_cast<std::size_t>(std::max(mtu, 1))) {}

int MemoryTun::readBatch(std::span<PacketSlot> slots) {
  std::size_t done = 0;
  for (; done < slots.size() && !incoming.empty(); ++done) {
    take(incoming, slots[done]);
    incoming.pop();
  }
  return static_cast<int>(done);
}

SendResult MemoryTun::writeBatch(std::span<const PacketSlot> slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const PacketSlot &s = slots[i];
    if (s.size == 0 || s.size > static_cast<std::size_t>(linkMtu)) return {i, EINVAL};
    if (outgoing.full()) return {i, EAGAIN};
    outgoing.push({s.data, s.size});
  }
  return {slots.size(), 0};
}

MemoryBind::MemoryBind(const SocketAddress &localAddress, std::size_t queuePackets, std::size_t maxDatagram)
    : local(localAddress), incoming(queuePackets, maxDatagram), outgoing(queuePackets, maxDatagram) {}

int MemoryBind::receiveBatch(std::size_t socket, std::span<DatagramSlot> slots) {
  if (socket != 0) return -EBADF;
  std::size_t done = 0;
  for (; done < slots.size() && !incoming.empty(); ++done) {
    DatagramSlot &slot = slots[done];
    take(incoming, slot);
    slot.peer = incoming.frontAddress();
    slot.segmentSize = 0;
    incoming.pop();
  }
  return static_cast<int>(done);
}

SendResult MemoryBind::sendBatch(std::span<const DatagramSlot> slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const DatagramSlot &s = slots[i];
    if (s.peer.family() != local.family()) return {i, EAFNOSUPPORT};
    if (s.segmentSize) return {i, EOPNOTSUPP};
    const bool toPeer = connected && s.peer == connected->local;
    PacketQueue &queue = toPeer ? connected->incoming : outgoing;
    if (queue.full()) return {i, EAGAIN};
    if (!queue.push({s.data, s.size}, toPeer ? local : s.peer)) return {i, EMSGSIZE};
  }
  return {slots.size(), 0};
}

} // namespace tessel::engine
