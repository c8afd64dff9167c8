#include "session.h"

namespace tessel::engine {

std::optional<std::uint64_t> Keypair::takeCounter() {
  std::uint64_t c = sendCounter.load(std::memory_order_relaxed);
  do {
    if (c >= kRejectAfterMessages) return std::nullopt;
  } while (!sendCounter.compare_exchange_weak(c, c + 1, std::memory_order_relaxed));
  return c;
}

void Sessions::drop(std::shared_ptr<Keypair> &slot) {
  // The keys are wiped when the last holder lets go (Secret's destructor): a worker still sealing or
  // opening a packet with them finishes first.
  slot.reset();
}

void Sessions::derived(const SessionKeys &keys, Instant now) {
  auto fresh = std::make_shared<Keypair>(keys, now);
  if (keys.initiator) {
    // A next session stays: when both ends initiated at once, the other's session is still to be
    // confirmed here, and the other end already sends on it.
    drop(slots[1]);
    slots[1] = std::move(slots[0]);
    slots[0] = std::move(fresh);
  } else {
    drop(slots[2]);
    slots[2] = std::move(fresh);
  }
}

std::shared_ptr<Keypair> Sessions::forIndex(std::uint32_t index, Slot *slot) const {
  for (int i = 0; i < 3; ++i)
    if (slots[i] && slots[i]->keys.localIndex == index) {
      if (slot) *slot = static_cast<Slot>(i);
      return slots[i];
    }
  return nullptr;
}

bool Sessions::received(const std::shared_ptr<Keypair> &keypair) {
  if (!keypair || keypair != slots[2]) return false;
  drop(slots[1]);
  slots[1] = std::move(slots[0]);
  slots[0] = std::move(slots[2]);
  return true;
}

std::shared_ptr<Keypair> Sessions::sending(Instant now, Instant rejectAfter) const {
  const auto &c = slots[0];
  if (!c || now - c->created >= rejectAfter || c->sendCounter.load(std::memory_order_relaxed) >= kRejectAfterMessages)
    return nullptr;
  return c;
}

void Sessions::wipe() {
  for (auto &s : slots) drop(s);
}

} // namespace tessel::engine
