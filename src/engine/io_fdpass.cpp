#include "io_fdpass.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tessel::engine {

namespace {

union Control {
  cmsghdr header;
  char bytes[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
};

} // namespace

IoError sendDescriptors(int socket, std::span<const int> fds, std::span<const std::uint8_t> payload) {
  if (fds.size() > kMaxPassedDescriptors || payload.empty()) return IoError::of(EINVAL, "send descriptors");
  Control control{};
  iovec v{const_cast<std::uint8_t *>(payload.data()), payload.size()};
  msghdr m{};
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  if (!fds.empty()) {
    m.msg_control = control.bytes;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    if (sendmsg(socket, &m, MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return IoError::fromErrno("send descriptors");
  }
}

ReceivedDescriptors receiveDescriptors(int socket, std::span<int> fds, std::span<std::uint8_t> payload,
                                       IoError &error) {
  Control control{};
  iovec v{payload.data(), payload.size()};
  msghdr m{};
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  m.msg_control = control.bytes;
  m.msg_controllen = sizeof(control.bytes);
  ssize_t n;
  do n = recvmsg(socket, &m, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = IoError::fromErrno("receive descriptors");
    return {};
  }
  ReceivedDescriptors r;
  r.payloadSize = static_cast<std::size_t>(n);
  bool overflow = (m.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (r.count < fds.size()) fds[r.count++] = fd;
      else {
        close(fd);
        overflow = true;
      }
    }
  }
  if (overflow) {
    for (std::size_t i = 0; i < r.count; ++i) close(fds[i]);
    error = IoError::of(EMSGSIZE, "receive descriptors");
    return {};
  }
  if (n == 0) error = IoError::of(ECONNRESET, "receive descriptors: the peer closed");
  return r;
}

} // namespace tessel::engine
