// Start-up seams whose work arrives with later capabilities. Each is called exactly where the start-up
// sequence needs it; until its capability lands it does nothing and claims nothing.
#include "vpncontroller.h"

namespace tessel {

// Tunnel control: loading the stored configuration (with connect-at-login) and connecting.
QCoro::Task<> VPNController::loadManager() { co_return; }
QCoro::Task<> VPNController::connect() { co_return; }
void VPNController::onTunnelStatusChange() {}

// Leak guard: switching the traffic filter on at start.
QCoro::Task<> VPNController::armFilter() { co_return; }

// Whitelist-mode detection.
QCoro::Task<> VPNController::pollWhitelist() { co_return; }

// Network record queue upload.
void VPNController::flushNetLog() {}

} // namespace tessel
