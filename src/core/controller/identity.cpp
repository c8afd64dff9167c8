// Device identity: the identifier remembered in the keychain.
#include "vpncontroller.h"

#include "core/identity/keychaininstallid.h"
#include "platform/platform.h"

namespace tessel {

QString VPNController::rememberedInstallId() const { return KeychainInstallID::remembered(*platform_.keychain); }

} // namespace tessel
