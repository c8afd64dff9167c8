// Temporary: stands in for netwatch.cpp until it is merged (removed then).
#include "tunneld/seams.h"

namespace tessel::tunneld {

std::unique_ptr<NetworkWatch> makeRouteWatch(Failure &failure) {
  failure = {"the route watch is not built in"};
  return nullptr;
}

} // namespace tessel::tunneld
