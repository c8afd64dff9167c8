// API::Hold on its own, so that a program that links the record queue but not the transport (the
// fuzz tree's decoders) gets the hold's type with it.
#include "api.h"

namespace tessel {

void API::Hold::go() {
  if (going_) return;
  going_ = true;
  Q_EMIT wentAhead();
}

} // namespace tessel
