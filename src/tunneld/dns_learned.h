#pragma once
// The addresses learned from listed names' A answers: each is routed through the tunnel (tunnel up)
// and guarded (always) until the tunnel stops or the list version changes. An entry is never removed
// for its TTL alone: a live connection to it must not lose its route in mid-flow, and an address ages
// only as far as the cap goes. At the cap, the least recently answered address goes first; each new
// answer naming an address makes it the most recently answered again. Every step says what it added
// and removed, for the routes and the guard (the caller applies it). Time comes from the caller.
#include "dns_message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessel::tunneld::dns {

inline constexpr std::size_t kDefaultLearnedCap = 65536;
inline constexpr std::size_t kMaxLearnedCap = 262144; // the service's cap of prefixes (kMaxPrefixes)

// What one step changed: addresses (host order) to route and guard, and ones to take away. An address
// is never in both; one added and evicted again in the same step is in neither.
struct LearnedDiff {
  std::vector<std::uint32_t> added;
  std::vector<std::uint32_t> removed;
  void clear() {
    added.clear();
    removed.clear();
  }
  bool empty() const { return added.empty() && removed.empty(); }
};

class LearnedAddresses {
public:
  using Millis = std::chrono::milliseconds;

  struct Entry {
    std::uint32_t address = 0;
    Millis answered{0};    // the last answer's time
    std::uint32_t ttl = 0; // that answer's TTL, seconds (kept for the record; it never removes it)
  };

  // `cap` is clamped to 1..kMaxLearnedCap.
  explicit LearnedAddresses(std::size_t cap = kDefaultLearnedCap);

  // One answer's A records at `now`: new addresses are added (evicting the least recently answered at
  // the cap), known ones refreshed. The changes are appended to `diff` (clear it between steps).
  void answered(std::span<const ARecord> records, Millis now, LearnedDiff &diff);
  // Everything goes (a list version change, a tunnel stop): every address is in `diff.removed`.
  void clear(LearnedDiff &diff);

  std::optional<Entry> find(std::uint32_t address) const;
  std::size_t size() const { return size_; }
  std::size_t cap() const { return cap_; }
  // The addresses from the least recently answered to the most.
  std::vector<std::uint32_t> inOrder() const;

private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Node {
    Entry entry;
    std::uint32_t prev = kNone, next = kNone;
    std::uint64_t step = 0; // the step that added it
  };
  std::uint32_t lookup(std::uint32_t address) const; // node index or kNone
  void index(std::uint32_t address, std::uint32_t node);
  void unindex(std::uint32_t address);
  void unlink(std::uint32_t n);
  void pushBack(std::uint32_t n);
  void evictOldest(LearnedDiff &diff);

  std::size_t cap_;
  std::size_t size_ = 0;
  std::uint64_t step_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_;
  std::uint32_t head_ = kNone, tail_ = kNone; // least and most recently answered
  // Open addressing over the addresses, linear probing, twice the cap: node index + 1, 0 = free.
  std::vector<std::uint32_t> table_;
};

} // namespace tessel::tunneld::dns
