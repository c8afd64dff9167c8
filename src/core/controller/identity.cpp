// Device identity: the identifier remembered in the keychain.
#include "vpncontroller.h"

#include "core/identity/keychaininstallid.h"

namespace tessel {

QString VPNController::rememberedInstallId() const { return KeychainInstallID::remembered(); }

} // namespace tessel
