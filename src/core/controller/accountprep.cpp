// Account preparation run (gateway directory, device session, state files).
// Seam: filled in when this capability lands; until then it does nothing and claims nothing.
#include "vpncontroller.h"

namespace tessel {

QCoro::Task<> VPNController::prepareAccount() { co_return; }

} // namespace tessel
