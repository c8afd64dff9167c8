#pragma once
#include "clock.h"

namespace tessel {

// Wall time and Qt timers on the calling thread's event loop.
class RealClock final : public Clock {
public:
  QDateTime now() const override;
  void singleShot(Duration delay, QObject *context, std::function<void()> fn) override;
};

} // namespace tessel
