#pragma once
// A configuration handle of the simulated tunnel system in a chosen status.
#include "platform/sim/simtunnels.h"
#include "support/testroot.h"

#include <memory>

namespace tessel::test {

// A new configuration of the root's simulated system, with its connection in the given status.
inline std::shared_ptr<TunnelManager> tunnelIn(TestRoot &root, int status) {
  TestRoot::drainEvents();
  auto manager = root.tunnels().create();
  root.tunnels().setStatus(status);
  return manager;
}

} // namespace tessel::test
