#pragma once
#include "core/tunnel/overrides.h"

namespace tessel::BlockList {

// The exclusions without the domain entries the service's block list already covers.
Overrides droppingCovered(const Overrides &overrides);

} // namespace tessel::BlockList
