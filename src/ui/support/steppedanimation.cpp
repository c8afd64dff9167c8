#include "steppedanimation.h"

#include <algorithm>

namespace tessel::ui {

void SteppedAnimationDriver::advanceBy(qint64 ms, qint64 stepMs) {
  stepMs = std::max<qint64>(1, stepMs);
  while (ms > 0) {
    const qint64 step = std::min(ms, stepMs);
    elapsed_ += step;
    ms -= step;
    advance();
  }
}

} // namespace tessel::ui
