// Temporary: stands in for routes_netlink.cpp until it is merged (removed then).
#include "tunneld/seams.h"

namespace tessel::tunneld {

std::unique_ptr<Routes> makeNetlinkRoutes(const RouteSettings &, Failure &failure) {
  failure = {"the netlink routes are not built in"};
  return nullptr;
}

} // namespace tessel::tunneld
