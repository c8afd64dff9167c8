#include "dns_learned.h"

#include <algorithm>

namespace tessel::tunneld::dns {

namespace {

inline std::size_t slotOf(std::uint32_t address, std::size_t mask) {
  std::uint64_t h = std::uint64_t(address) * 0x9E3779B97F4A7C15ull;
  return std::size_t(h >> 32) & mask;
}

void dropValue(std::vector<std::uint32_t> &v, std::uint32_t value) {
  const auto it = std::find(v.begin(), v.end(), value);
  if (it != v.end()) v.erase(it); // (order kept: the lists come out in answer order)
}

} // namespace

LearnedAddresses::LearnedAddresses(std::size_t cap) : cap_(std::clamp<std::size_t>(cap, 1, kMaxLearnedCap)) {
  std::size_t slots = 16;
  while (slots < 2 * cap_) slots <<= 1;
  table_.assign(slots, 0);
}

std::uint32_t LearnedAddresses::lookup(std::uint32_t address) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = slotOf(address, mask);; i = (i + 1) & mask) {
    const std::uint32_t v = table_[i];
    if (v == 0) return kNone;
    if (nodes_[v - 1].entry.address == address) return v - 1;
  }
}

void LearnedAddresses::index(std::uint32_t address, std::uint32_t node) {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = slotOf(address, mask);
  while (table_[i] != 0) i = (i + 1) & mask;
  table_[i] = node + 1;
}

// Linear probing's deletion: later entries of the run move back into the hole when their home slot
// allows, so no lookup meets a hole before its entry.
void LearnedAddresses::unindex(std::uint32_t address) {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = slotOf(address, mask);
  while (nodes_[table_[i] - 1].entry.address != address) i = (i + 1) & mask;
  std::size_t hole = i;
  for (std::size_t j = (hole + 1) & mask; table_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = slotOf(nodes_[table_[j] - 1].entry.address, mask);
    // j's entry may fill the hole when its home is not within (hole, j] (cyclically).
    const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!between) {
      table_[hole] = table_[j];
      hole = j;
    }
  }
  table_[hole] = 0;
}

void LearnedAddresses::unlink(std::uint32_t n) {
  Node &x = nodes_[n];
  if (x.prev != kNone) nodes_[x.prev].next = x.next;
  else head_ = x.next;
  if (x.next != kNone) nodes_[x.next].prev = x.prev;
  else tail_ = x.prev;
  x.prev = x.next = kNone;
}

void LearnedAddresses::pushBack(std::uint32_t n) {
  Node &x = nodes_[n];
  x.prev = tail_;
  x.next = kNone;
  if (tail_ != kNone) nodes_[tail_].next = n;
  else head_ = n;
  tail_ = n;
}

void LearnedAddresses::evictOldest(LearnedDiff &diff) {
  const std::uint32_t n = head_;
  const std::uint32_t address = nodes_[n].entry.address;
  unlink(n);
  unindex(address);
  free_.push_back(n);
  --size_;
  // Added and gone again within this step: it never reached the routes.
  const auto before = diff.added.size();
  if (nodes_[n].step == step_) dropValue(diff.added, address);
  if (diff.added.size() == before) diff.removed.push_back(address);
}

void LearnedAddresses::answered(std::span<const ARecord> records, Millis now, LearnedDiff &diff) {
  ++step_;
  for (const ARecord &r : records) {
    std::uint32_t n = lookup(r.address);
    if (n != kNone) {
      unlink(n);
      pushBack(n);
      nodes_[n].entry.answered = now;
      nodes_[n].entry.ttl = r.ttl;
      continue;
    }
    if (size_ >= cap_) evictOldest(diff);
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
    } else {
      n = std::uint32_t(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[n].entry = {r.address, now, r.ttl};
    nodes_[n].step = step_;
    index(r.address, n);
    pushBack(n);
    ++size_;
    // Evicted earlier in this step and back again: it never left the routes.
    const auto before = diff.removed.size();
    dropValue(diff.removed, r.address);
    if (diff.removed.size() == before) diff.added.push_back(r.address);
  }
}

void LearnedAddresses::clear(LearnedDiff &diff) {
  for (std::uint32_t n = head_; n != kNone; n = nodes_[n].next) diff.removed.push_back(nodes_[n].entry.address);
  nodes_.clear();
  free_.clear();
  std::fill(table_.begin(), table_.end(), 0);
  head_ = tail_ = kNone;
  size_ = 0;
  ++step_;
}

std::optional<LearnedAddresses::Entry> LearnedAddresses::find(std::uint32_t address) const {
  const std::uint32_t n = lookup(address);
  if (n == kNone) return std::nullopt;
  return nodes_[n].entry;
}

std::vector<std::uint32_t> LearnedAddresses::inOrder() const {
  std::vector<std::uint32_t> out;
  out.reserve(size_);
  for (std::uint32_t n = head_; n != kNone; n = nodes_[n].next) out.push_back(nodes_[n].entry.address);
  return out;
}

} // namespace tessel::tunneld::dns
