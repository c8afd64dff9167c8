#pragma once
// System extension activation: properties and activation requests, approval waits, and the approval
// guide's steps. Only the state the controller holds from the start is here; the operations arrive
// with activation itself.

namespace tessel {

// The controller's one installer of the tunnel extension.
class SystemTunnelInstaller {
public:
  enum class State { Idle };
  State state = State::Idle;
};

// The approval guide: its step, whether its window exists, whether someone waits for it.
class ExtensionGuide {
public:
  enum class Step { Before };
  Step step = Step::Before;
  bool hasWindow = false;
  bool waiting = false;
};

} // namespace tessel
