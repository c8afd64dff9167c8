#pragma once
// The UDP underlay: non-blocking sockets with batched receive and send (recvmmsg/sendmmsg), one per
// family, bound to the same port.
//
// UdpSocket is one socket of one family; UdpBind is the DatagramBind the engine uses: an IPv4 and an
// IPv6 socket on one port (the IPv6 one IPv6-only, so that each family has its own socket and its own
// addresses, never v4-mapped ones). Either is opened here or adopts a socket handed in by descriptor
// (the root service binds it and passes it over a Unix socket, io_fdpass.h).
//
// Everything a batch needs (message headers, vectors, control buffers) is allocated once at open, for
// UdpOptions::maxBatch datagrams and for each direction apart (one thread may receive while another
// sends); a larger batch is moved in several system calls.
#include "io.h"
#include "io_error.h"

#include <memory>
#include <vector>

namespace tessel::engine {

struct UdpOptions {
  // Socket buffers in bytes (the kernel reports about twice the value it was given); 0 leaves the
  // system's default. With CAP_NET_ADMIN the size is forced past net.core.[rw]mem_max; without it,
  // the system's maximum caps it.
  int receiveBuffer = 8 << 20;
  int sendBuffer = 8 << 20;
  // A firewall mark on every datagram sent (SO_MARK; needs CAP_NET_ADMIN). Opening fails when the mark
  // cannot be set: a router relies on it to keep the engine's own datagrams out of the tunnel.
  std::optional<std::uint32_t> fwmark;
  // UDP segmentation offload on send (UDP_SEGMENT) and receive coalescing (UDP_GRO), each turned on
  // only if the kernel takes it (see gsoEnabled()/groEnabled()); asking on an older kernel is not an
  // error. With GRO on, receive buffers should hold 65535 bytes: a coalesced run longer than the
  // buffer arrives truncated.
  bool gso = false;
  bool gro = false;
  // The most datagrams one system call moves.
  std::size_t maxBatch = 128;
};

class UdpSocket {
public:
  // Binds a new socket to `local` (its port 0: an ephemeral port; the IPv6 one is IPv6-only).
  static std::unique_ptr<UdpSocket> open(const SocketAddress &local, const UdpOptions &options, IoError &error);
  // Takes over a bound UDP socket (closed when this goes, also on failure). It is made non-blocking and
  // given the options' buffers, mark and offloads; buffers already as large and a mark already set are
  // left as they are, so that a process without privileges adopts what a privileged one prepared.
  static std::unique_ptr<UdpSocket> adopt(int fd, const UdpOptions &options, IoError &error);
  ~UdpSocket();
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;

  int fd() const { return descriptor; }
  sa_family_t family() const { return local.family(); }
  const SocketAddress &localAddress() const { return local; }
  std::uint16_t port() const { return local.port(); }
  bool gsoEnabled() const { return gso; }
  bool groEnabled() const { return gro; }
  // The sizes the kernel reports (SO_RCVBUF/SO_SNDBUF) and the mark (SO_MARK), read back.
  int receiveBufferSize() const;
  int sendBufferSize() const;
  std::optional<std::uint32_t> mark() const;

  // As DatagramBind's (io.h), for this socket alone.
  int receiveBatch(std::span<DatagramSlot> slots);
  SendResult sendBatch(std::span<const DatagramSlot> slots);

  // The kernel's UDP_SEGMENT and UDP_GRO, probed once on a scratch socket.
  static bool kernelHasGso();
  static bool kernelHasGro();

private:
  UdpSocket(int fd, std::size_t maxBatch);
  IoError configure(const UdpOptions &options);

  int descriptor = -1;
  SocketAddress local;
  bool gso = false;
  bool gro = false;
  std::size_t batch;
  // One set for each direction: a receiving and a sending thread never share one.
  struct Headers {
    explicit Headers(std::size_t n);
    std::vector<mmsghdr> messages;
    std::vector<iovec> vectors;
    std::vector<std::uint64_t> control; // per message, aligned for cmsghdr
  };
  Headers receiving;
  Headers sending;
};

class UdpBind final : public DatagramBind {
public:
  // An IPv4 socket on v4Local and an IPv6 one on v6Local (either may be empty: that family is left
  // out), on one port: the given port of the first, or, when it is 0, an ephemeral one that the other
  // is then bound to as well (tried again with a new one when the other family has it taken).
  static std::unique_ptr<UdpBind> open(const SocketAddress &v4Local, const SocketAddress &v6Local,
                                       const UdpOptions &options, IoError &error);
  // Both families on every address: 0.0.0.0 and :: at `port` (one of them alone when the kernel lacks
  // the other).
  static std::unique_ptr<UdpBind> open(std::uint16_t port, const UdpOptions &options, IoError &error);
  // Takes over bound sockets handed in (one or two, of distinct families, on one port).
  static std::unique_ptr<UdpBind> adopt(std::span<const int> fds, const UdpOptions &options, IoError &error);

  std::size_t socketCount() const override { return sockets.size(); }
  int fd(std::size_t socket) const override { return sockets[socket]->fd(); }
  sa_family_t family(std::size_t socket) const override { return sockets[socket]->family(); }
  std::uint16_t port() const override { return sockets.front()->port(); }
  int receiveBatch(std::size_t socket, std::span<DatagramSlot> slots) override;
  SendResult sendBatch(std::span<const DatagramSlot> slots) override;
  bool gsoEnabled() const override;
  bool groEnabled() const override;

  UdpSocket &socket(std::size_t i) { return *sockets[i]; }
  UdpSocket *socketFor(sa_family_t family);

private:
  std::vector<std::unique_ptr<UdpSocket>> sockets;
};

} // namespace tessel::engine
