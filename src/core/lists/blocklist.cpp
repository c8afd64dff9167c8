#include "blocklist.h"

namespace tessel::BlockList {

// Coverage by the service's list arrives with the list readers; until then nothing is dropped.
Overrides droppingCovered(const Overrides &overrides) { return overrides; }

} // namespace tessel::BlockList
