/*
 * Gives the frozen value when one is set, otherwise the system clock's milliseconds as seconds,
 * shifted to the 2001 reference.
 */
#include "fieldtime.h"

#include <QDateTime>

namespace tessel::ui::fieldtime {

namespace {
std::optional<double> fixedAt;
} // namespace

double now() {
  if (fixedAt) return *fixedAt;
  return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - kReferenceUnix;
}

void freeze(std::optional<double> seconds) { fixedAt = seconds; }
bool frozen() { return fixedAt.has_value(); }

} // namespace tessel::ui::fieldtime
