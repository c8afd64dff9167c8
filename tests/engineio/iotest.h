#pragma once
// Helpers of the engine I/O tests: buffers for slots, patterned payloads, and receiving until a count
// arrives or a deadline passes.
#include "engine/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// In a child's test body (a function returning "" or what failed): fail with the line.
#define CHECK(cond)                                                                                                    \
  do {                                                                                                                 \
    if (!(cond)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond;                             \
  } while (0)
#define CHECK_OK(ioError)                                                                                              \
  do {                                                                                                                 \
    if (const auto e_ = (ioError)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " + e_.message();  \
  } while (0)

namespace tessel::test {

// Runs body in a forked child (killed if this process dies), first in a network namespace of its own
// when newNetwork (it vanishes with the child, so the host's is never touched). "" when the body
// passed, else what failed; *skip set when the namespace cannot be made here. The child leaves with
// _exit: nothing of the test framework runs twice.
inline std::string inChild(const std::function<std::string()> &body, bool newNetwork, bool *skip) {
  constexpr int kNoNamespace = 77;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    close(p[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (newNetwork && unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    const std::string failure = body();
    if (!failure.empty() && write(p[1], failure.data(), failure.size()) < 0) _exit(2);
    _exit(failure.empty() ? 0 : 1);
  }
  close(p[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(p[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    *skip = true;
    return {};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (message.empty())
    message = WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
                                  : "child exited with " + std::to_string(WEXITSTATUS(status));
  return message;
}

// `count` buffers of `capacity` bytes and a slot of each type over them.
template <typename Slot> struct Ring {
  Ring(std::size_t count, std::size_t capacity) : storage(count, std::vector<std::uint8_t>(capacity)), slots(count) {
    for (std::size_t i = 0; i < count; ++i) {
      slots[i].data = storage[i].data();
      slots[i].capacity = capacity;
    }
  }
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<Slot> slots;
};

// Byte j of datagram i: distinct across datagrams and positions.
inline std::uint8_t pattern(std::size_t i, std::size_t j) { return static_cast<std::uint8_t>(i * 31 + j * 7 + 1); }
inline void fill(std::uint8_t *data, std::size_t size, std::size_t i) {
  for (std::size_t j = 0; j < size; ++j) data[j] = pattern(i, j);
}
inline bool matches(const std::uint8_t *data, std::size_t size, std::size_t i) {
  for (std::size_t j = 0; j < size; ++j)
    if (data[j] != pattern(i, j)) return false;
  return true;
}

// A descriptor of -1 (an in-memory backend) is always ready.
inline bool waitReadable(int fd, int ms) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// Calls receive(offset) (which returns how many it stored from `offset` on, or < 0) until `want` have
// arrived or two seconds pass; returns how many arrived.
inline int receiveUntil(int fd, int want, const std::function<int(int offset)> &receive) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int got = 0;
  while (got < want && std::chrono::steady_clock::now() < deadline) {
    if (!waitReadable(fd, 100)) continue;
    const int r = receive(got);
    if (r < 0) return r;
    got += r;
  }
  return got;
}

// The seam's contract as the data path relies on it, for any two binds of one family where a sends to
// b at bAddress and b sees a as aAddress: a batch arrives in order with its sources, a datagram past
// its buffer is flagged and the next one is whole, a destination of the other family fails its own
// slot, and nothing waiting is 0. "" when it holds, else what failed.
inline std::string checkBindContract(engine::DatagramBind &a, const engine::SocketAddress &aAddress,
                                     engine::DatagramBind &b, const engine::SocketAddress &bAddress) {
  using namespace engine;
  const std::vector<std::size_t> sizes = {1, 600, 1200, 601, 32};
  Ring<DatagramSlot> out(sizes.size(), 2048);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    fill(out.slots[i].data, sizes[i], i);
    out.slots[i].size = sizes[i];
    out.slots[i].peer = bAddress;
  }
  if (!a.sendBatch(out.slots).complete(sizes.size())) return "batch not sent";
  Ring<DatagramSlot> in(sizes.size(), 600);
  const int got = receiveUntil(b.fd(0), static_cast<int>(sizes.size()), [&](int offset) {
    return b.receiveBatch(0, std::span(in.slots).subspan(static_cast<std::size_t>(offset)));
  });
  if (got != static_cast<int>(sizes.size())) return "received " + std::to_string(got);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const DatagramSlot &s = in.slots[i];
    if (s.truncated != (sizes[i] > 600)) return "truncation flag of datagram " + std::to_string(i);
    if (s.size != std::min<std::size_t>(sizes[i], 600)) return "size of datagram " + std::to_string(i);
    if (!matches(s.data, s.size, i)) return "bytes of datagram " + std::to_string(i);
    if (!(s.peer == aAddress)) return "source " + s.peer.toString() + " instead of " + aAddress.toString();
  }
  const SocketAddress other = bAddress.isV4() ? SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9)
                                              : SocketAddress::ipv4({127, 0, 0, 1}, 9);
  out.slots[1].peer = other;
  const SendResult r = a.sendBatch(std::span(out.slots).first(3));
  if (r.sent != 1 || r.error != EAFNOSUPPORT) return "a destination of the other family";
  if (!a.sendBatch(std::span(out.slots).subspan(2, 1)).complete(1)) return "the slot after a failed one";
  if (receiveUntil(b.fd(0), 2, [&](int offset) {
        return b.receiveBatch(0, std::span(in.slots).subspan(static_cast<std::size_t>(offset)));
      }) != 2)
    return "the datagrams around a failed slot";
  if (b.receiveBatch(0, in.slots) != 0) return "a receive with nothing waiting";
  return {};
}

} // namespace tessel::test
