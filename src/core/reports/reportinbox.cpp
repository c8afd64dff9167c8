#include "core/controller/vpncontroller.h"

namespace tessel {

std::mutex &reportInboxLock() {
  static std::mutex m;
  return m;
}

} // namespace tessel
