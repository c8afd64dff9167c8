#include "io_udp.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tessel::engine {

namespace {

// One message's control buffer: room for a UDP_SEGMENT (u16) or UDP_GRO (int) message.
constexpr std::size_t kControlWords = 4;
static_assert(CMSG_SPACE(sizeof(int)) <= kControlWords * sizeof(std::uint64_t));

int intOption(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// The forced size first (past the system's maximum, with CAP_NET_ADMIN), else the plain one (capped
// by the system). Never smaller than it is: a socket handed in may have been sized by a privileged
// process past what this one may set. (The kernel reports twice the size it was given.)
IoError setBuffer(int fd, int plain, int forced, int size, const char *what) {
  if (size <= 0) return {};
  if (static_cast<long>(intOption(fd, SOL_SOCKET, plain)) >= 2L * size) return {};
  if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof(size)) == 0) return {};
  if (setsockopt(fd, SOL_SOCKET, plain, &size, sizeof(size)) == 0) return {};
  return IoError::fromErrno(what);
}

bool probe(int level, int name, int value) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  const bool ok = setsockopt(fd, level, name, &value, sizeof(value)) == 0;
  close(fd);
  return ok;
}

} // namespace

UdpSocket::Headers::Headers(std::size_t n) : messages(n), vectors(n), control(n * kControlWords) {}

UdpSocket::UdpSocket(int fd, std::size_t maxBatch)
    : descriptor(fd), batch(std::max<std::size_t>(maxBatch, 1)), receiving(batch), sending(batch) {}

UdpSocket::~UdpSocket() {
  if (descriptor >= 0) close(descriptor);
}

bool UdpSocket::kernelHasGso() {
  static const bool has = probe(SOL_UDP, UDP_SEGMENT, 0);
  return has;
}

bool UdpSocket::kernelHasGro() {
  static const bool has = probe(SOL_UDP, UDP_GRO, 1);
  return has;
}

std::unique_ptr<UdpSocket> UdpSocket::open(const SocketAddress &localAddress, const UdpOptions &options,
                                           IoError &error) {
  if (!localAddress.isV4() && !localAddress.isV6()) {
    error = IoError::of(EAFNOSUPPORT, "bind: no address");
    return nullptr;
  }
  const int fd = socket(localAddress.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    error = IoError::fromErrno("socket");
    return nullptr;
  }
  std::unique_ptr<UdpSocket> s(new UdpSocket(fd, options.maxBatch));
  const int one = 1;
  if (localAddress.isV6() && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
    error = IoError::fromErrno("IPV6_V6ONLY");
    return nullptr;
  }
  // Options before bind: the mark and the buffers hold from the first datagram on.
  if ((error = s->configure(options))) return nullptr;
  if (bind(fd, localAddress.sockaddrPtr(), localAddress.length()) != 0) {
    error = IoError::fromErrno("bind " + localAddress.toString());
    return nullptr;
  }
  SocketAddress bound;
  socklen_t length = SocketAddress::capacity();
  if (getsockname(fd, bound.sockaddrPtr(), &length) != 0) {
    error = IoError::fromErrno("getsockname");
    return nullptr;
  }
  s->local = bound;
  return s;
}

std::unique_ptr<UdpSocket> UdpSocket::adopt(int fd, const UdpOptions &options, IoError &error) {
  std::unique_ptr<UdpSocket> s(new UdpSocket(fd, options.maxBatch));
  if (intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_DGRAM || intOption(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_UDP) {
    error = IoError::of(ENOTSOCK, "adopt: not a UDP socket");
    return nullptr;
  }
  SocketAddress bound;
  socklen_t length = SocketAddress::capacity();
  if (getsockname(fd, bound.sockaddrPtr(), &length) != 0 || (!bound.isV4() && !bound.isV6())) {
    error = IoError::of(EAFNOSUPPORT, "adopt: not an IPv4 or IPv6 socket");
    return nullptr;
  }
  if (bound.port() == 0) {
    error = IoError::of(EINVAL, "adopt: socket not bound");
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    error = IoError::fromErrno("adopt: fcntl");
    return nullptr;
  }
  if ((error = s->configure(options))) return nullptr;
  s->local = bound;
  return s;
}

IoError UdpSocket::configure(const UdpOptions &options) {
  if (IoError e = setBuffer(descriptor, SO_RCVBUF, SO_RCVBUFFORCE, options.receiveBuffer, "SO_RCVBUF")) return e;
  if (IoError e = setBuffer(descriptor, SO_SNDBUF, SO_SNDBUFFORCE, options.sendBuffer, "SO_SNDBUF")) return e;
  // A mark the socket already carries (set by the process that handed it in) needs no privilege.
  if (options.fwmark && mark() != options.fwmark) {
    const std::uint32_t value = *options.fwmark;
    if (setsockopt(descriptor, SOL_SOCKET, SO_MARK, &value, sizeof(value)) != 0) return IoError::fromErrno("SO_MARK");
  }
  // Probed on this socket: the kernel may have either without the other.
  const int zero = 0;
  gso = options.gso && setsockopt(descriptor, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
  const int on = options.gro ? 1 : 0;
  gro = options.gro && setsockopt(descriptor, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  return {};
}

int UdpSocket::receiveBufferSize() const { return intOption(descriptor, SOL_SOCKET, SO_RCVBUF); }
int UdpSocket::sendBufferSize() const { return intOption(descriptor, SOL_SOCKET, SO_SNDBUF); }

std::optional<std::uint32_t> UdpSocket::mark() const {
  std::uint32_t value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(descriptor, SOL_SOCKET, SO_MARK, &value, &length) != 0) return std::nullopt;
  return value;
}

int UdpSocket::receiveBatch(std::span<DatagramSlot> slots) {
  auto &[messages, vectors, control] = receiving;
  std::size_t done = 0;
  while (done < slots.size()) {
    const std::size_t n = std::min(batch, slots.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      DatagramSlot &slot = slots[done + i];
      slot.peer = SocketAddress();
      vectors[i] = iovec{slot.data, slot.capacity};
      msghdr &h = messages[i].msg_hdr;
      h = msghdr{};
      h.msg_name = slot.peer.sockaddrPtr();
      h.msg_namelen = SocketAddress::capacity();
      h.msg_iov = &vectors[i];
      h.msg_iovlen = 1;
      if (gro) {
        h.msg_control = &control[i * kControlWords];
        h.msg_controllen = kControlWords * sizeof(std::uint64_t);
      }
      messages[i].msg_len = 0;
    }
    const int r = recvmmsg(descriptor, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || done > 0) break;
      return -errno;
    }
    for (int i = 0; i < r; ++i) {
      DatagramSlot &slot = slots[done + static_cast<std::size_t>(i)];
      const msghdr &h = messages[static_cast<std::size_t>(i)].msg_hdr;
      slot.size = std::min<std::size_t>(messages[static_cast<std::size_t>(i)].msg_len, slot.capacity);
      slot.truncated = (h.msg_flags & MSG_TRUNC) != 0;
      slot.segmentSize = 0;
      if (h.msg_namelen == 0 || h.msg_namelen > SocketAddress::capacity()) slot.peer = SocketAddress();
      if (!gro || (h.msg_flags & MSG_CTRUNC)) continue;
      for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int segment = 0;
          std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
          // One datagram's worth is no coalescing.
          if (segment > 0 && static_cast<std::size_t>(segment) < slot.size)
            slot.segmentSize = static_cast<std::uint16_t>(segment);
        }
      }
    }
    done += static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < n) break;
  }
  return static_cast<int>(done);
}

SendResult UdpSocket::sendBatch(std::span<const DatagramSlot> slots) {
  auto &[messages, vectors, control] = sending;
  std::size_t done = 0;
  while (done < slots.size()) {
    std::size_t n = std::min(batch, slots.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      const DatagramSlot &slot = slots[done + i];
      if (slot.segmentSize && !gso) {
        // Sent whole, the buffer would reach the peer as one datagram: refused instead.
        n = i;
        break;
      }
      vectors[i] = iovec{slot.data, slot.size};
      msghdr &h = messages[i].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr *>(slot.peer.sockaddrPtr());
      h.msg_namelen = slot.peer.length();
      h.msg_iov = &vectors[i];
      h.msg_iovlen = 1;
      if (slot.segmentSize) {
        h.msg_control = &control[i * kControlWords];
        h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr *c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::memcpy(CMSG_DATA(c), &slot.segmentSize, sizeof(std::uint16_t));
      }
    }
    if (n == 0) return {done, EOPNOTSUPP};
    const int r = sendmmsg(descriptor, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (r == 0) return {done, EAGAIN};
    // Short of n: the next round starts with the slot that failed and reports its error.
    done += static_cast<std::size_t>(r);
  }
  return {done, 0};
}

// ---- UdpBind ----

std::unique_ptr<UdpBind> UdpBind::open(const SocketAddress &v4Local, const SocketAddress &v6Local,
                                       const UdpOptions &options, IoError &error) {
  if (!v4Local.empty() && !v4Local.isV4()) {
    error = IoError::of(EINVAL, "bind: the IPv4 address is not IPv4");
    return nullptr;
  }
  if (!v6Local.empty() && !v6Local.isV6()) {
    error = IoError::of(EINVAL, "bind: the IPv6 address is not IPv6");
    return nullptr;
  }
  if (v4Local.empty() && v6Local.empty()) {
    error = IoError::of(EINVAL, "bind: no address");
    return nullptr;
  }
  const SocketAddress &first = v4Local.empty() ? v6Local : v4Local;
  const SocketAddress second = v4Local.empty() ? SocketAddress() : v6Local;
  // An ephemeral port free for the first family may be taken for the second: a few fresh tries.
  const int attempts = (first.port() == 0 && !second.empty()) ? 16 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto b = std::unique_ptr<UdpBind>(new UdpBind);
    auto s = UdpSocket::open(first, options, error);
    if (!s) return nullptr;
    const std::uint16_t port = s->port();
    b->sockets.push_back(std::move(s));
    if (second.empty()) return b;
    SocketAddress at = second;
    at.setPort(port);
    auto t = UdpSocket::open(at, options, error);
    if (t) {
      b->sockets.push_back(std::move(t));
      return b;
    }
    if (error.code != EADDRINUSE || attempt + 1 == attempts) return nullptr;
  }
  return nullptr;
}

std::unique_ptr<UdpBind> UdpBind::open(std::uint16_t port, const UdpOptions &options, IoError &error) {
  const SocketAddress v4 = SocketAddress::ipv4({0, 0, 0, 0}, port);
  const SocketAddress v6 = SocketAddress::ipv6({}, port);
  if (auto b = open(v4, v6, options, error)) return b;
  // A kernel without one of the families (booted without IPv6): the other alone.
  if (error.code != EAFNOSUPPORT) return nullptr;
  if (auto b = open(v4, SocketAddress(), options, error)) return b;
  if (error.code != EAFNOSUPPORT) return nullptr;
  return open(SocketAddress(), v6, options, error);
}

std::unique_ptr<UdpBind> UdpBind::adopt(std::span<const int> fds, const UdpOptions &options, IoError &error) {
  auto b = std::unique_ptr<UdpBind>(new UdpBind);
  // Each descriptor is owned from here on, also when an earlier one fails.
  std::size_t taken = 0;
  for (; taken < fds.size(); ++taken) {
    auto s = UdpSocket::adopt(fds[taken], options, error);
    if (!s) break;
    b->sockets.push_back(std::move(s));
  }
  if (taken < fds.size()) {
    for (std::size_t i = taken + 1; i < fds.size(); ++i) close(fds[i]);
    return nullptr;
  }
  if (b->sockets.empty() || b->sockets.size() > 2) {
    error = IoError::of(EINVAL, "adopt: one or two sockets");
    return nullptr;
  }
  if (b->sockets.size() == 2 &&
      (b->sockets[0]->family() == b->sockets[1]->family() || b->sockets[0]->port() != b->sockets[1]->port())) {
    error = IoError::of(EINVAL, "adopt: two sockets of one family or on different ports");
    return nullptr;
  }
  return b;
}

UdpSocket *UdpBind::socketFor(sa_family_t family) {
  for (auto &s : sockets)
    if (s->family() == family) return s.get();
  return nullptr;
}

int UdpBind::receiveBatch(std::size_t socket, std::span<DatagramSlot> slots) {
  if (socket >= sockets.size()) return -EBADF;
  return sockets[socket]->receiveBatch(slots);
}

SendResult UdpBind::sendBatch(std::span<const DatagramSlot> slots) {
  std::size_t done = 0;
  while (done < slots.size()) {
    // A run of one family goes in one call.
    const sa_family_t family = slots[done].peer.family();
    std::size_t end = done + 1;
    while (end < slots.size() && slots[end].peer.family() == family) ++end;
    UdpSocket *s = socketFor(family);
    if (!s) return {done, EAFNOSUPPORT};
    const SendResult r = s->sendBatch(slots.subspan(done, end - done));
    done += r.sent;
    if (r.error) return {done, r.error};
  }
  return {done, 0};
}

bool UdpBind::gsoEnabled() const {
  return std::all_of(sockets.begin(), sockets.end(), [](const auto &s) { return s->gsoEnabled(); });
}

bool UdpBind::groEnabled() const {
  return std::all_of(sockets.begin(), sockets.end(), [](const auto &s) { return s->groEnabled(); });
}

} // namespace tessel::engine
