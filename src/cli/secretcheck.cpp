#include "secretcheck.h"

#include "core/identity/shareddevicesecret.h"

namespace tessel::cli {

int secretCheckCommand() {
  SharedDeviceSecret::selfCheck();
  return 0;
}

} // namespace tessel::cli
