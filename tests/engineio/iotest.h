#pragma once
// Helpers of the engine I/O tests: buffers for slots, patterned payloads, and receiving until a count
// arrives or a deadline passes.
#include "engine/io.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace tessel::test {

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

inline bool waitReadable(int fd, int ms) {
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

} // namespace tessel::test
