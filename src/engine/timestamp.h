#pragma once
// Time as the protocol sees it. Instant is a reading of the engine's monotonic clock (CLOCK_BOOTTIME in
// the program, a virtual clock in tests), handed in by the caller: nothing here reads a clock.
// Timestamp is the TAI64N label an initiation carries, made from a wall-clock reading.
#include <array>
#include <chrono>
#include <cstdint>

namespace tessel::engine {

using Instant = std::chrono::nanoseconds; // since an arbitrary origin of the monotonic clock

constexpr std::size_t kTimestampSize = 12;

// TAI64N: 8 bytes big-endian of 2^62 + 10 + the Unix seconds (TAI was 10 s ahead of UTC in 1970), then 4
// bytes big-endian of the nanoseconds. Big-endian, so that comparing the bytes compares the times.
struct Timestamp {
  std::array<std::uint8_t, kTimestampSize> bytes{};

  static Timestamp fromUnix(std::int64_t seconds, std::uint32_t nanoseconds);
  // Strictly later; the zero label (no initiation accepted yet) is earlier than any real one.
  bool after(const Timestamp &other) const { return bytes > other.bytes; }
  bool operator==(const Timestamp &) const = default;
};

inline Timestamp Timestamp::fromUnix(std::int64_t seconds, std::uint32_t nanoseconds) {
  Timestamp t;
  const std::uint64_t label = (std::uint64_t(1) << 62) + 10 + static_cast<std::uint64_t>(seconds);
  for (int i = 0; i < 8; ++i) t.bytes[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t.bytes[8 + i] = static_cast<std::uint8_t>(nanoseconds >> (24 - 8 * i));
  return t;
}

} // namespace tessel::engine
