#include "replay.h"

namespace tessel::engine {

bool ReplayWindow::wouldAccept(std::uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (!any || counter > newest) return true;
  if (newest - counter >= kReplayWindow) return false;
  return (bits[(counter / 64) % kWords] >> (counter % 64) & 1) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!wouldAccept(counter)) return false;
  if (!any || counter > newest) {
    // Clears the words the window moves onto; the ring has one word more than the window, so the word of
    // the oldest counter still inside is never one of them.
    const std::uint64_t from = any ? newest / 64 + 1 : 0;
    const std::uint64_t to = counter / 64;
    if (!any || (to >= from && to - from >= kWords)) {
      bits.fill(0);
    } else {
      for (std::uint64_t w = from; w <= to; ++w) bits[w % kWords] = 0;
    }
    newest = counter;
    any = true;
  }
  bits[(counter / 64) % kWords] |= std::uint64_t(1) << (counter % 64);
  return true;
}

void ReplayWindow::reset() {
  bits.fill(0);
  newest = 0;
  any = false;
}

} // namespace tessel::engine
