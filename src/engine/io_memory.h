#pragma once
// In-memory backends of the two seams (io.h), for tests and benchmarks of the data path without the
// system: MemoryTun and MemoryBind keep their packets in bounded queues whose storage is allocated
// once, so they too move packets without allocating. Their descriptors are -1 (always ready: the
// caller just calls). Single-threaded, as the seams' contract allows.
//
// They keep the real backends' contract where a data path can tell: truncation is flagged, a full
// queue is EAGAIN (back-pressure), a destination of the wrong family fails its slot with
// EAFNOSUPPORT, a segment size without GSO with EOPNOTSUPP.
#include "io.h"

#include <cstdint>
#include <vector>

namespace tessel::engine {

// A bounded FIFO of packets, each with an address, in storage allocated at construction.
class PacketQueue {
public:
  PacketQueue(std::size_t packets, std::size_t packetSize);
  // False (and counted as dropped) when full or longer than packetSize.
  bool push(std::span<const std::uint8_t> bytes, const SocketAddress &address = {});
  bool empty() const { return count == 0; }
  bool full() const { return count == sizes.size(); }
  std::size_t size() const { return count; }
  std::span<const std::uint8_t> front() const;
  const SocketAddress &frontAddress() const { return addresses[head]; }
  void pop();
  void clear() { head = count = 0; }
  std::uint64_t dropped() const { return drops; }

private:
  std::size_t packetSize;
  std::vector<std::uint8_t> storage;
  std::vector<std::size_t> sizes;
  std::vector<SocketAddress> addresses;
  std::size_t head = 0;
  std::size_t count = 0;
  std::uint64_t drops = 0;
};

class MemoryTun final : public PacketTun {
public:
  explicit MemoryTun(int mtu = 1420, std::size_t queuePackets = 1024);
  // The system's side: packets it sends into the tunnel (readBatch hands them out), and the packets
  // the engine wrote (writeBatch adds them; a packet of 0 bytes or past the MTU fails its slot with
  // EINVAL, as the kernel refuses a malformed one).
  PacketQueue &fromSystem() { return incoming; }
  PacketQueue &toSystem() { return outgoing; }

  int fd() const override { return -1; }
  int readBatch(std::span<PacketSlot> slots) override;
  SendResult writeBatch(std::span<const PacketSlot> slots) override;
  int mtu() const override { return linkMtu; }

private:
  int linkMtu;
  PacketQueue incoming;
  PacketQueue outgoing;
};

class MemoryBind final : public DatagramBind {
public:
  explicit MemoryBind(const SocketAddress &local, std::size_t queuePackets = 1024, std::size_t maxDatagram = 65535);
  // Datagrams that arrive (receiveBatch hands them out; push them with their source), and those sent
  // to anyone but a connected peer (with their destination).
  PacketQueue &inbox() { return incoming; }
  PacketQueue &outbox() { return outgoing; }
  // Datagrams sent to peer's local address go to its inbox, with this bind's address as their source.
  void connect(MemoryBind &peer) { connected = &peer; }
  const SocketAddress &localAddress() const { return local; }

  std::size_t socketCount() const override { return 1; }
  int fd(std::size_t) const override { return -1; }
  sa_family_t family(std::size_t) const override { return local.family(); }
  std::uint16_t port() const override { return local.port(); }
  int receiveBatch(std::size_t socket, std::span<DatagramSlot> slots) override;
  SendResult sendBatch(std::span<const DatagramSlot> slots) override;

private:
  SocketAddress local;
  PacketQueue incoming;
  PacketQueue outgoing;
  MemoryBind *connected = nullptr;
};

} // namespace tessel::engine
