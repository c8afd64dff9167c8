#include "secretcheck.h"

#include "core/identity/shareddevicesecret.h"

namespace tessel::cli {

int secretCheckCommand(const Platform &) {
  // TODO(merge): the self-check takes the platform.
  SharedDeviceSecret::selfCheck();
  return 0;
}

} // namespace tessel::cli
