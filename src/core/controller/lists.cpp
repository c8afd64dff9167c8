// Lists: block-list and address downloads, and the names shown on the lists screen.
// Seam: filled in when this capability lands; until then it does nothing and claims nothing.
#include "vpncontroller.h"

namespace tessel {

QCoro::Task<> VPNController::refreshBlockList() { co_return; }
QCoro::Task<> VPNController::refreshAddresses() { co_return; }
void VPNController::loadSharedNames() {}

} // namespace tessel
