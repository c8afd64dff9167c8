#pragma once
// The sessions of one peer: the keys of up to three handshakes and which of them carries what.
//
// - current   sends and receives. An initiator's new session becomes current at once (the old current
//             becomes previous; a next one stays, for when both ends initiated at once).
// - next      a responder's new session: it receives, but we send on it only once the initiator has
//             shown it holds the keys too, by the first data message on it; that message makes it
//             current (and the old current previous).
// - previous  receives only, so that packets sealed just before a rotation still open.
// A new session replaces whatever held its place. Keypairs are shared: a packet in flight on a worker
// keeps its keypair alive across a rotation, and the keys are wiped when the last holder lets go. Not
// thread-safe apart from the send counter: the peer serialises the rest.
#include "noise.h"
#include "replay.h"
#include "timestamp.h"

#include <atomic>
#include <memory>
#include <optional>

namespace tessel::engine {

struct Keypair {
  SessionKeys keys;
  Instant created{};
  std::atomic<std::uint64_t> sendCounter{0}; // the next counter to seal with
  ReplayWindow replay;                       // the receive side's window

  Keypair(const SessionKeys &k, Instant made) : keys(k), created(made) {}
  // The next counter, or nullopt once the key has sealed its last (kRejectAfterMessages).
  std::optional<std::uint64_t> takeCounter();
};

class Sessions {
public:
  enum class Slot { Current, Previous, Next };

  // A session from a completed handshake (keys.initiator says which end we were).
  void derived(const SessionKeys &keys, Instant now);
  // The keypair whose local index is `index` and the slot it holds, for a received data message.
  std::shared_ptr<Keypair> forIndex(std::uint32_t index, Slot *slot = nullptr) const;
  // After a data message opened (and passed the window) on `keypair`: a next session is confirmed.
  // True if that made it current.
  bool received(const std::shared_ptr<Keypair> &keypair);
  // The keypair to send on: current while younger than rejectAfter; nullptr when there is none.
  std::shared_ptr<Keypair> sending(Instant now, Instant rejectAfter) const;
  // Every session dropped (the timers' wipe, or the peer removed).
  void wipe();

  const std::shared_ptr<Keypair> &current() const { return slots[0]; }
  const std::shared_ptr<Keypair> &previous() const { return slots[1]; }
  const std::shared_ptr<Keypair> &next() const { return slots[2]; }

private:
  static void drop(std::shared_ptr<Keypair> &slot);
  std::shared_ptr<Keypair> slots[3]; // current, previous, next
};

} // namespace tessel::engine
