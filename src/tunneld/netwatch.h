#pragma once
// The route watch: an rtnetlink monitor of IPv4 routes (RTMGRP_IPV4_ROUTE). A change of the main
// table's default route (its gateway, output device or next hops) counts; any other route does not.
// The default route is read back by a dump after each burst that touched the main table's /0, so the
// answer is the kernel's state, not a replay of the events (which a full socket may have lost).
#include "tunneld/seams.h"

namespace tessel::tunneld {

// The main table's best default route (lowest metric), as compared: empty when there is none.
struct DefaultRoute {
  std::uint32_t gateway = 0; // host order, 0 none
  int oif = 0;
  std::string nextHops; // RTA_MULTIPATH's bytes, when there are several
  bool present = false;
  bool operator==(const DefaultRoute &) const = default;
};

} // namespace tessel::tunneld
