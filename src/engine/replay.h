#pragma once
// The receive side's counter window: a data message is accepted at most once, and only if its counter
// is not older than the newest accepted one by kReplayWindow or more. A bitmap ring of 64-bit words; a
// check costs a few instructions and nothing is allocated.
//
// Two steps, so that a forged message (one that fails to decrypt) never moves the window: wouldAccept()
// before decryption, accept() after it. Not thread-safe: the session serialises its receivers.
#include <array>
#include <cstdint>

namespace tessel::engine {

constexpr std::uint64_t kReplayWindow = 8192;
// The last counter a key may use (REJECT_AFTER_MESSAGES): past it the session must rekey.
constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t(0) - 8192;

class ReplayWindow {
public:
  bool wouldAccept(std::uint64_t counter) const;
  // Records the counter (false, and nothing changed, when wouldAccept() says no).
  bool accept(std::uint64_t counter);
  void reset();

private:
  static constexpr std::uint64_t kWords = kReplayWindow / 64 + 1;
  std::array<std::uint64_t, kWords> bits{};
  std::uint64_t newest = 0;
  bool any = false;
};

} // namespace tessel::engine
