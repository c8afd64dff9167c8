#pragma once
// One run of a task at a time: a caller that comes while a run is in flight waits for that run to end
// and starts nothing of its own. The state is shared with the running coroutine, so the run may outlive
// its owner (a destroyed controller's run still ends cleanly and touches only that state).
//
// Main thread only.
#include <QFuture>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel {

class SingleFlight {
public:
  // Runs make()'s task unless a run is in flight; then awaits that run instead.
  QCoro::Task<> run(std::function<QCoro::Task<>()> make);
  // The run in flight (finishes when it ends), or none.
  std::optional<QFuture<void>> inFlight() const { return *state_; }

private:
  std::shared_ptr<std::optional<QFuture<void>>> state_ = std::make_shared<std::optional<QFuture<void>>>();
};

} // namespace tessel
