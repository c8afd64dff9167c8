// Device identity: the identifier remembered in the keychain.
// Seam: filled in when this capability lands; until then it does nothing and claims nothing.
#include "vpncontroller.h"

namespace tessel {

QString VPNController::rememberedInstallId() const { return {}; }

} // namespace tessel
