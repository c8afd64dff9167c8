#pragma once
// The engine's two seams to the system: the tun device (PacketTun) and the UDP underlay
// (DatagramBind). The data path sees only these, so that it runs in a test against fakes; the real
// backends are TunDevice (io_tun.h) and UdpBind (io_udp.h).
//
// Both move packets in batches between the system and buffers the caller owns. Nothing is allocated
// per packet: a slot names a buffer (data, capacity), and a call only fills in or reads the slot's
// other fields. Calls never block; each backend hands out descriptors to wait on with poll or epoll
// (readable: call the receive side until it returns 0; writable after a send stopped on EAGAIN).
//
// Errors are negative errno values (receive) or a SendResult (send). Neither seam is thread-safe: one
// thread receives from a given descriptor at a time, and one sends.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessel::engine {

// An IPv4 or IPv6 socket address (a UDP endpoint), stored as the kernel takes it, so that a receive
// writes it in place and a send passes it as it stands. Empty (family AF_UNSPEC) by default.
class SocketAddress {
public:
  SocketAddress() { storage.sin6 = {}; }
  static SocketAddress ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  static SocketAddress ipv6(const std::array<std::uint8_t, 16> &address, std::uint16_t port, std::uint32_t scope = 0);
  // "192.0.2.1:51820", "[2001:db8::1]:51820" (a literal only, no names; port required).
  static std::optional<SocketAddress> parse(std::string_view text);
  // From a kernel address of `length` bytes (nullopt for another family or a short length).
  static std::optional<SocketAddress> fromSockaddr(const sockaddr *address, socklen_t length);

  sa_family_t family() const { return storage.sa.sa_family; }
  bool isV4() const { return family() == AF_INET; }
  bool isV6() const { return family() == AF_INET6; }
  bool empty() const { return family() == AF_UNSPEC; }
  std::uint16_t port() const;
  void setPort(std::uint16_t port);
  // The address bytes: 4 for IPv4, 16 for IPv6, none when empty.
  std::span<const std::uint8_t> addressBytes() const;
  std::string toString() const; // as parse() reads it (an IPv6 scope, which parse() refuses, as %index); "" when empty

  const sockaddr *sockaddrPtr() const { return &storage.sa; }
  sockaddr *sockaddrPtr() { return &storage.sa; }
  socklen_t length() const;
  static constexpr socklen_t capacity() { return sizeof(sockaddr_in6); }

  // Same family, address, port (and IPv6 scope); flow information is ignored.
  bool operator==(const SocketAddress &other) const;

private:
  union {
    sockaddr sa;
    sockaddr_in sin;
    sockaddr_in6 sin6;
  } storage;
};

// The result of a batched send: the first `sent` slots went to the kernel. When sent < the batch's
// size, `error` is the errno of the slot at index `sent`: EAGAIN (EWOULDBLOCK) means the queue is full
// (wait until the descriptor is writable and resend from that slot); any other value means that one
// slot cannot go (a bad destination, a malformed packet, no route): the caller drops it and goes on
// with the next.
struct SendResult {
  std::size_t sent = 0;
  int error = 0;
  bool complete(std::size_t batch) const { return sent == batch; }
};

// ---- The tun device ----

// One IP packet (no packet information header; with the virtio header when the device was opened
// with one, see TunOptions::vnetHeader).
struct PacketSlot {
  std::uint8_t *data = nullptr; // the caller's buffer
  std::size_t capacity = 0;     // its size
  // Receive: the bytes stored (at most capacity). Send: the packet's length.
  std::size_t size = 0;
  // Receive only: the packet was longer than the buffer. Its first `capacity` bytes are stored and the
  // rest is lost: the caller drops it (a buffer of the device's MTU, plus the virtio header if any,
  // never truncates).
  bool truncated = false;
};

class PacketTun {
public:
  virtual ~PacketTun() = default;
  // The descriptor to wait on (readable: packets from the system), or -1 for a fake that is always
  // ready.
  virtual int fd() const = 0;
  // Reads up to slots.size() packets, in arrival order, into the slots from the front. Returns how many
  // (0: none waiting), or -errno (the device is gone: EBADFD, EIO). Stops early when no packet waits.
  virtual int readBatch(std::span<PacketSlot> slots) = 0;
  // Writes the slots' packets (data, size) to the system, in order.
  virtual SendResult writeBatch(std::span<const PacketSlot> slots) = 0;
  // The device's MTU as last set or read (the largest packet read, without the virtio header).
  virtual int mtu() const = 0;
  // 0, or the size of the virtio header that precedes each packet (IFF_VNET_HDR).
  virtual std::size_t packetHeaderSize() const { return 0; }
};

// ---- The UDP underlay ----

// One datagram.
struct DatagramSlot {
  std::uint8_t *data = nullptr; // the caller's buffer
  std::size_t capacity = 0;     // its size
  // Receive: the bytes stored (at most capacity). Send: the bytes to send.
  std::size_t size = 0;
  // Receive: the source. Send: the destination (its family picks the socket).
  SocketAddress peer;
  // Receive with GRO on: nonzero when the kernel coalesced several datagrams of one source into the
  // buffer: each is segmentSize bytes, the last one possibly shorter. Send with GSO on: nonzero to have
  // the kernel cut the buffer into datagrams of segmentSize bytes (the last possibly shorter), all to
  // `peer` (the kernel caps the segments, at 64 or on newer kernels 128, and the bytes at 65507:
  // more fails the slot with EINVAL).
  // 0: a single datagram.
  std::uint16_t segmentSize = 0;
  // Receive only: the datagram was longer than the buffer; its first `capacity` bytes are stored and
  // the rest is lost (never silently cut: the caller drops it).
  bool truncated = false;
};

class DatagramBind {
public:
  virtual ~DatagramBind() = default;
  // The bound sockets (1 or 2: one per family), each waited on by its descriptor.
  virtual std::size_t socketCount() const = 0;
  // Socket i's descriptor (-1 for a fake that is always ready) and family (AF_INET, AF_INET6).
  virtual int fd(std::size_t socket) const = 0;
  virtual sa_family_t family(std::size_t socket) const = 0;
  // The local UDP port (the same on every socket).
  virtual std::uint16_t port() const = 0;
  // Receives up to slots.size() datagrams from socket i into the slots from the front (in arrival
  // order, each with its source). Returns how many (0: none waiting), or -errno.
  virtual int receiveBatch(std::size_t socket, std::span<DatagramSlot> slots) = 0;
  // Sends the slots' datagrams in order, each to its peer on the socket of the peer's family (a peer
  // of a family with no socket fails that slot with EAFNOSUPPORT).
  virtual SendResult sendBatch(std::span<const DatagramSlot> slots) = 0;
  // Whether the kernel's UDP segmentation offload (send) and receive coalescing are on for this bind.
  virtual bool gsoEnabled() const { return false; }
  virtual bool groEnabled() const { return false; }
};

} // namespace tessel::engine
