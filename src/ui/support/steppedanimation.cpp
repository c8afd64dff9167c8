#include "steppedanimation.h"

#include <algorithm>

namespace tessel::ui {

void SteppedAnimationDriver::advanceBy(qint64 ms, qint64 stepMs) {
  stepMs = std::max<qint64>(1, stepMs);
  while (ms > 0) {
    const qint64 step = std::min(ms, stepMs);
    elapsed_ += step;
    ms -= step;
    // Only while Qt runs the driver (some animation is running): a tick of a stopped driver would start
    // it behind Qt's back, and the next animation would then begin with a jump of all the time so far.
    if (isRunning()) advance();
  }
}

void SteppedAnimationDriver::start() {
  elapsed_ = 0;
  QAnimationDriver::start();
}

} // namespace tessel::ui
