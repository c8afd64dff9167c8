/*
 * Runs the self-check and returns 0 whatever the check finds.
 */
#include "secretcheck.h"

#include "core/identity/shareddevicesecret.h"

namespace tessel::cli {

int secretCheckCommand(const Platform &platform) {
  SharedDeviceSecret::selfCheck(platform);
  return 0;
}

} // namespace tessel::cli
