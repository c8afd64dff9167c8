#pragma once
// System extension activation: properties and activation requests and approval waits. Only the state
// the controller holds from the start is here; the operations arrive with activation itself. The
// approval guide is in guide.h.
#include "guide.h"

namespace tessel {

// The controller's one installer of the tunnel extension.
class SystemTunnelInstaller {
public:
  enum class State { Idle };
  State state = State::Idle;
};

} // namespace tessel
