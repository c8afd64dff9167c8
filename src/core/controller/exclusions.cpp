// User exclusions and the tunnel message.
// Seam: filled in when this capability lands; until then it does nothing and claims nothing.
#include "vpncontroller.h"

namespace tessel {

void VPNController::addMine(const QString &, const QString &, const QString &) {}
void VPNController::notifyTunnel(bool) {}

} // namespace tessel
